#include <gtest/gtest.h>

#include "app/open_source.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A stand-in opener that records each argument it receives on its own line.
std::string make_recorder(const TempDir& dir) {
  const auto script = dir / "opener.sh";
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "args.txt").string() +
                         "'; done\nprintf 'count=%s\\n' \"$#\" >> '" + (dir / "args.txt").string() + "'\nexit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

TEST(OpenSource, PassesPathAsSingleArgumentAndIgnoresExitStatus) {
  TempDir dir;
  const auto opener = make_recorder(dir);
  const auto file = dir / "Bilancio 2024 \"finale\" $(rm -rf).pdf";
  write_file(file, "%PDF-1.4");
  auto opened = open_source(file.string(), opener);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(read_file(dir / "args.txt"), file.string() + "\ncount=1\n");
}

TEST(OpenSource, FollowsSymlinksToFiles) {
  TempDir dir;
  const auto opener = make_recorder(dir);
  write_file(dir / "vero.txt", "x");
  std::filesystem::create_symlink(dir / "vero.txt", dir / "link.txt");
  ASSERT_TRUE(open_source((dir / "link.txt").string(), opener).has_value());
  EXPECT_EQ(read_file(dir / "args.txt"), (dir / "link.txt").string() + "\ncount=1\n");
}

TEST(OpenSource, RefusedPathsStartNoProcess) {
  TempDir dir;
  const auto opener = make_recorder(dir);
  write_file(dir / "vero.txt", "x");
  std::filesystem::create_symlink(dir / "manca.txt", dir / "rotto.txt");
  for (const std::string path : {std::string("vero.txt"), std::string(""), dir.path().string(),
                                 (dir / "manca.txt").string(), (dir / "rotto.txt").string()}) {
    auto opened = open_source(path, opener);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error(), "La fonte non esiste o non \xC3\xA8 un file valido");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "args.txt"));
}

TEST(OpenSource, OpenerThatCannotStartIsReported) {
  TempDir dir;
  write_file(dir / "vero.txt", "x");
  auto opened = open_source((dir / "vero.txt").string(), (dir / "nessun-opener").string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "Impossibile aprire la fonte: No such file or directory");
}

}  // namespace
}  // namespace corvia::app
