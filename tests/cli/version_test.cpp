// --version: the version a bug report quotes, the same one the help's first line, the Debian
// package and its metainfo carry (all written from CMakeLists.txt); asked before anything is
// opened, it creates nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvia::testing {
namespace {

TEST(Version, PrintsTheProgramAndItsVersionAndTouchesNothing) {
  TempDir dir;
  const auto data = dir / "dati";
  const auto version = run_cli(data, {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "corvia-wiki-ai " + std::string(app::kVersion) + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_FALSE(std::filesystem::exists(data));

  const auto help = run_cli(data, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')).find("Corvia Wiki AI " + std::string(app::kVersion) + " "), 0u)
      << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace corvia::testing
