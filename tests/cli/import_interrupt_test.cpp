// Ctrl-C during `corvia-wiki-ai import`: the import stops at its next file, the helpers are
// killed, the report of what was stored is printed with the files not reached, and the exit
// status says the import did not finish; importing again completes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/cli_runner.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

TEST(ImportInterrupt, CtrlCStopsAtTheNextFileAndPrintsTheReport) {
  TempDir dir;
  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 3; ++i) {
    std::ofstream(docs / ("a" + std::to_string(i) + ".txt")) << "Nota numero " << i << " sul bilancio.";
  }
  const fs::path scan = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "scan-12.pdf";
  for (int i = 0; i < 4; ++i) fs::copy_file(scan, docs / ("s" + std::to_string(i) + ".pdf"));
  fs::create_directories(dir / "archivio");
  ASSERT_EQ(run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);

  std::vector<pid_t> seen;
  std::thread interrupter([&] {
    for (int i = 0; i < 3000 && seen.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const ProcessEntry& t : live_processes()) {
        if (t.parent == ::getpid() && t.name == "corvia-wiki-ai") {
          seen = ocr_helpers_of(t.pid);
          if (!seen.empty()) ::kill(t.pid, SIGINT);
        }
      }
    }
  });
  const CliRun stopped = run_cli(dir / "dati", {"import", "1", docs.string()});
  interrupter.join();
  ASSERT_FALSE(seen.empty()) << "no helper was seen at work";
  EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("Interruzione"), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.out.find("Importazione interrotta: importazione interrotta dall'utente"), std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("non raggiunti"), std::string::npos) << stopped.out;
  for (const pid_t helper : seen) {
    bool alive = false;
    for (const ProcessEntry& t : live_processes()) alive = alive || t.pid == helper;
    EXPECT_FALSE(alive) << "helper " << helper << " outlived the interrupted import";
  }

  const CliRun rest = run_cli(dir / "dati", {"import", "1", docs.string(), "--json"});
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  const Json report = Json::parse(rest.out);
  EXPECT_TRUE(report["interrupted"].is_null());
  EXPECT_EQ(report["imported"].get<int>() + report["skipped"].get<int>(), 7);
  EXPECT_GT(report["skipped"].get<int>(), 0);
}

}  // namespace
}  // namespace corvia::testing
