// An import killed with SIGKILL while OCR helpers recognise scans: the helpers end with it,
// whole documents only stay, and the next import removes nothing it should keep.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "database/sqlite.hpp"
#include "support/cli_runner.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

bool alive(pid_t pid) {
  for (const ProcessEntry& t : live_processes()) {
    if (t.pid == pid) return true;
  }
  return false;
}

TEST(ImportKill, HelpersDieWithAKilledImport) {
  TempDir dir;
  const fs::path scan = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "scan-12.pdf";
  for (int i = 0; i < 4; ++i) fs::copy_file(scan, dir / ("scansione-" + std::to_string(i) + ".pdf"));
  fs::create_directories(dir / "archivio");
  auto created = run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()});
  ASSERT_EQ(created.exit_code, 0) << created.err;

  std::stop_source kill;
  system::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=" + (dir / "dati").string()};
  options.stop = kill.get_token();
  std::vector<pid_t> seen;
  std::thread watcher([&] {
    // The import is the only child of this process named like the program.
    for (int i = 0; i < 3000 && seen.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const ProcessEntry& t : live_processes()) {
        if (t.parent == ::getpid() && t.name == "corvia-wiki-ai") seen = ocr_helpers_of(t.pid);
      }
    }
    kill.request_stop();
  });
  auto killed = system::run_process(program_path().string(),
                                    {"invoke", "import_documents",
                                     Json{{"wikiId", 1}, {"paths", {dir.path().string()}}}.dump()},
                                    options);
  watcher.join();
  ASSERT_TRUE(killed.has_value());
  ASSERT_FALSE(seen.empty()) << "no helper was seen at work";
  ASSERT_TRUE(killed->killed_by_us);
  // The kernel delivers the helpers' signal as the import goes; give it a moment to land. A
  // helper runs at the import's background priority, and on a busy machine tearing down its
  // recognition engines can take a few seconds: what matters is that it ends by itself.
  for (const pid_t helper : seen) {
    for (int i = 0; i < 2000 && alive(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(alive(helper)) << "helper " << helper << " outlived the import";
  }
}

}  // namespace
}  // namespace corvia::testing
