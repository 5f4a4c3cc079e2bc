// Child processes: what the PDF chain and the opener rely on when a child misbehaves.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "support/temp_dir.hpp"
#include "system/process.hpp"

namespace corvia::system {
namespace {

using namespace std::chrono_literals;

// A child that closes both streams and keeps running: the read loop ends at once, so only
// the final wait can notice the stop request or the time limit.
constexpr const char* closes_output_and_hangs = "exec >&- 2>&-; sleep 30";

TEST(Process, TimeLimitStillHoldsAfterTheChildClosesItsOutput) {
  ProcessOptions options;
  options.time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = run_process("sh", {"-c", closes_output_and_hangs}, options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->killed_by_us);
  EXPECT_EQ(r->signal, SIGKILL);
  // Far below the child's 30 s: it was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Process, StopRequestStillHoldsAfterTheChildClosesItsOutput) {
  for (const bool capture : {true, false}) {
    std::stop_source stop;
    ProcessOptions options;
    options.capture_output = capture;
    options.stop = stop.get_token();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    auto r = run_process("sh", {"-c", closes_output_and_hangs}, options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->killed_by_us) << "capture " << capture;
    EXPECT_EQ(r->signal, SIGKILL) << "capture " << capture;
  }
}

TEST(Process, EnvironmentEntryWithoutEqualsIsRefusedBeforeStarting) {
  testing::TempDir dir;
  const auto mark = dir / "avviato";
  for (const std::string entry : {"SENZA_UGUALE", "", "=valore"}) {
    ProcessOptions options;
    options.extra_environment = {"CORVIA_PROVA=1", entry};
    auto r = run_process("sh", {"-c", "touch '" + mark.string() + "'"}, options);
    ASSERT_FALSE(r.has_value()) << "entry «" << entry << "»";
    EXPECT_EQ(r.error(), make_error_code(ProcessErrc::invalid_environment));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the child ran with entry «" << entry << "»";
  }
}

TEST(Process, ExtraEnvironmentReplacesOneEntryAndKeepsTheRest) {
  ProcessOptions options;
  options.extra_environment = {"HOME=/altrove", "CORVIA_PROVA=sì"};
  auto r = run_process("sh", {"-c", "printf '%s|%s|%s' \"$HOME\" \"$CORVIA_PROVA\" \"${PATH:+con-path}\""}, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->standard_output, "/altrove|sì|con-path");
}

TEST(Process, OutputPastTheLimitKillsTheChildWithAClearError) {
  ProcessOptions options;
  options.output_limit = 4096;
  // Exactly at the limit is kept whole, on either stream.
  auto at_limit = run_process("sh", {"-c", "head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2"}, options);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->standard_output.size(), 4096u);
  EXPECT_EQ(at_limit->standard_error.size(), 4096u);

  // One byte more fails; an endless writer (`yes`) is stopped instead of filling memory.
  for (const std::string script : {"head -c 4097 /dev/zero", "head -c 4097 /dev/zero >&2", "yes", "yes >&2"}) {
    auto r = run_process("sh", {"-c", script}, options);
    ASSERT_FALSE(r.has_value()) << script;
    EXPECT_EQ(r.error(), make_error_code(ProcessErrc::output_too_large)) << script;
    EXPECT_EQ(r.error().message(), "il programma ha prodotto più output del limite consentito");
  }
}

TEST(Process, StandardInputIsNullDevice) {
  auto r = run_process("sh", {"-c", "readlink /proc/self/fd/0; cat"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->standard_output, "/dev/null\n");
  EXPECT_TRUE(r->succeeded());
}

// A child that ends within the patience is reaped there and reports how it ended, like
// run_process; one that cannot start is an error, as before anything was waited for.
TEST(Process, StartedChildThatEndsInTimeReportsHowItEnded) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  };
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 7", 7, 0}, Case{"kill -9 $$", -1, SIGKILL}}) {
    auto r = start_process("sh", {"-c", c.script}, 60s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value()) << c.script;
    EXPECT_EQ((*r)->exit_code, c.exit_code) << c.script;
    EXPECT_EQ((*r)->signal, c.signal) << c.script;
  }
  auto missing = start_process("/nessun/programma", {}, 60s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace corvia::system
