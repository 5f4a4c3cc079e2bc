// A descriptor handed to a child: it arrives as descriptor 3 and nothing else of ours leaks.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "system/process.hpp"

namespace corvia::system {
namespace {

// "pipe:[inode]", as /proc shows the descriptor.
std::string pipe_name(int fd) {
  char target[64] = {};
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

TEST(ProcessDescriptor, ArrivesAsThreeAndAloneWhateverItsNumber) {
  // A pipe of ours that the child must not see, and one it writes into through descriptor 3.
  int hidden[2], shared[2];
  ASSERT_EQ(::pipe2(hidden, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(shared, O_CLOEXEC), 0);
  // A second, lower number (3 itself when that is free).
  const int low = ::fcntl(shared[1], F_DUPFD_CLOEXEC, 3);
  for (const int given : {shared[1], low}) {
    SCOPED_TRACE("descriptor " + std::to_string(given));
    ProcessOptions options;
    options.pass_descriptor = given;
    auto run = run_process("/bin/sh", {"-c", "printf ciao >&3; exec ls -l /proc/self/fd"}, options);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_TRUE(run->succeeded()) << run->standard_error;
    char buffer[16] = {};
    ASSERT_EQ(::read(shared[0], buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ciao");
    // Descriptor 3 is our pipe; our other pipe is nowhere among the child's descriptors.
    EXPECT_NE(run->standard_output.find(" 3 -> " + pipe_name(shared[1])), std::string::npos) << run->standard_output;
    EXPECT_EQ(run->standard_output.find(pipe_name(hidden[0])), std::string::npos) << run->standard_output;
    EXPECT_EQ(run->standard_output.find(pipe_name(hidden[1])), std::string::npos) << run->standard_output;
  }
  for (const int fd : {hidden[0], hidden[1], shared[0], shared[1], low}) ::close(fd);
}

}  // namespace
}  // namespace corvia::system
