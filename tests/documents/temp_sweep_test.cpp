// The sweep of OCR temporary folders at start: a folder whose process is gone goes, one whose
// process runs stays, an old unowned one goes once it has been left alone long enough, and
// nothing else in the folder is touched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "documents/pdf.hpp"
#include "support/temp_dir.hpp"

namespace corvia::documents {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and been reaped).
pid_t finished_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(TempSweep, RemovesOnlyFoldersWhoseOwnerIsGone) {
  testing::TempDir dir;
  const auto make = [&](const std::string& name, std::chrono::hours age = std::chrono::hours(0)) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "pagina-1.jpg") << "jpg";
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
    return dir / name;
  };
  const fs::path gone = make("corvia-pdf-" + std::to_string(finished_process()) + "-a1b2c3");
  const fs::path mine = make("corvia-pdf-" + std::to_string(::getpid()) + "-d4e5f6");
  const fs::path running = make("corvia-pdf-" + std::to_string(::getppid()) + "-g7h8i9");
  const fs::path old_unowned = make("corvia-pdf-Xy12Zq", std::chrono::hours(3));
  const fs::path new_unowned = make("corvia-pdf-Ab34Cd");
  const fs::path other = make("altro-corvia-pdf-1-xx", std::chrono::hours(3));
  std::ofstream(dir / "corvia-pdf-1-file") << "not a folder";

  EXPECT_EQ(sweep_stale_temp_folders(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(old_unowned));
  for (const auto& kept : {mine, running, new_unowned, other, dir / "corvia-pdf-1-file"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

}  // namespace
}  // namespace corvia::documents
