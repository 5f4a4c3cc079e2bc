/*
 * Tests the corvia::files helpers under several umasks. They cover whole-file writes, creating
 * private folders and files, and closing up an existing folder. Each test first builds its
 * fixtures in a TempDir and sets their modes explicitly. Only then does it install the
 * ScopedUmask, so the umask applies only to the calls under test. The expected modes are fixed
 * values that do not vary with the umask.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "support/temp_dir.hpp"
#include "support/umask.hpp"
#include "util/files.hpp"

namespace corvia::files {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::ScopedUmask;
using testing::TempDir;
using testing::write_file;

// The umasks a person may run with: the usual one, none at all, and one that also takes
// the owner's bits (a mode made only through open or mkdir would come out unusable).
class PrivateModes : public ::testing::TestWithParam<mode_t> {};

// Three umasks; the last one removes the owner's write and execute bits as well, so the helpers
// must set modes explicitly rather than rely on what open or mkdir produce.
INSTANTIATE_TEST_SUITE_P(Umasks, PrivateModes, ::testing::Values(mode_t{0022}, mode_t{0000}, mode_t{0277}),
                         [](const auto& info) { char name[16];
                           // The octal mode becomes a readable test name, e.g. 0022 gives
                           // "umask0022"; the cast matches %o's unsigned argument, and 16 bytes is
                           // more than the 10 this needs.
                           std::snprintf(name, sizeof name, "umask%04o", static_cast<unsigned>(info.param));
                           return std::string(name); });

// Both ways of writing whole (with or without flushing to disk) give the same files.
TEST_P(PrivateModes, WholeFileWritesEndPrivateAndLeaveNoTemporaryFile) {
  // Each flush mode gets a fresh TempDir, so the entry count below is checked per mode.
  for (const Flush flush : {Flush::rename_only, Flush::to_disk}) {
    SCOPED_TRACE(flush == Flush::to_disk ? "to disk" : "rename only");
    TempDir dir;
    write_file(dir / "vecchio.md", "prima");
    // The old file is made readable by others before the umask is installed, so the replacement
    // must end at 0600 rather than inherit 0644.
    std::filesystem::permissions(dir / "vecchio.md", std::filesystem::perms(0644));
    ScopedUmask mask(GetParam());
    ASSERT_TRUE(write_whole(dir / "nuovo.md", "contenuto", flush));
    ASSERT_TRUE(write_whole(dir / "vecchio.md", "dopo", flush));  // replaces a file that others could read
    // Empty content still produces a file, and it too must be 0600.
    ASSERT_TRUE(write_whole(dir / "vuoto.md", "", flush));
    EXPECT_EQ(mode_of(dir / "nuovo.md"), 0600);
    EXPECT_EQ(mode_of(dir / "vecchio.md"), 0600);
    EXPECT_EQ(mode_of(dir / "vuoto.md"), 0600);
    EXPECT_EQ(read_file(dir / "nuovo.md"), "contenuto");
    EXPECT_EQ(read_file(dir / "vecchio.md"), "dopo");
    // Exactly three entries means neither flush mode left a temporary file next to its target.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);
  }
}

TEST_P(PrivateModes, FoldersAndFilesAreMadePrivateAndWhatExistsIsLeftAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sua");
  std::filesystem::permissions(dir / "sua", std::filesystem::perms(0755));
  write_file(dir / "suo.txt", "della persona");
  std::filesystem::permissions(dir / "suo.txt", std::filesystem::perms(0644));
  std::filesystem::create_directory_symlink(dir / "sua", dir / "collegamento");
  ScopedUmask mask(GetParam());

  // Returns true when it created the folder and false when a folder was already there; errors come
  // back as std::errc.
  EXPECT_EQ(create_private_folder(dir / "nuova"), true);
  EXPECT_EQ(mode_of(dir / "nuova"), 0700);
  // An existing folder counts as success, and its mode is not tightened.
  EXPECT_EQ(create_private_folder(dir / "sua"), false);
  EXPECT_EQ(mode_of(dir / "sua"), 0755);
  EXPECT_EQ(create_private_folder(dir / "collegamento"), false);  // a link to a folder counts as one
  EXPECT_EQ(mode_of(dir / "sua"), 0755);
  // A regular file at the path is an error, not a false.
  auto in_the_way = create_private_folder(dir / "suo.txt");
  ASSERT_FALSE(in_the_way.has_value());
  EXPECT_EQ(in_the_way.error(), std::errc::file_exists);
  // Only one level is made: a missing parent fails instead of being created.
  auto no_parent = create_private_folder(dir / "manca" / "sotto");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), std::errc::no_such_file_or_directory);

  // Each missing level is created at 0700, and the existing ancestor keeps 0755.
  ASSERT_TRUE(create_private_folders(dir / "sua" / "a" / "b" / "c"));
  for (const char* made : {"sua/a", "sua/a/b", "sua/a/b/c"}) EXPECT_EQ(mode_of(dir / made), 0700) << made;
  EXPECT_EQ(mode_of(dir / "sua"), 0755);
  ASSERT_TRUE(create_private_folders(dir / "sua" / "a" / "b" / "c"));  // all there: nothing to do
  // A path that runs through a regular file fails.
  EXPECT_FALSE(create_private_folders(dir / "suo.txt" / "sotto").has_value());

  // A new file is created empty at 0600; an existing file yields false with its content and mode
  // untouched.
  EXPECT_EQ(create_private_file(dir / "nuovo.sqlite3"), true);
  EXPECT_EQ(mode_of(dir / "nuovo.sqlite3"), 0600);
  EXPECT_EQ(read_file(dir / "nuovo.sqlite3"), "");
  EXPECT_EQ(create_private_file(dir / "suo.txt"), false);
  EXPECT_EQ(mode_of(dir / "suo.txt"), 0644);
  EXPECT_EQ(read_file(dir / "suo.txt"), "della persona");
}

// Not parametrised: restrict_own_folder sets modes on existing folders, so the umask plays no
// part.
TEST(RestrictOwnFolder, ClosesAnOpenFolderAndLeavesLinksAndClosedFoldersAlone) {
  TempDir dir;
  for (const auto& [name, mode] : {std::pair{"aperta", 0755}, std::pair{"di-gruppo", 0770}, std::pair{"chiusa", 0700},
                                   std::pair{"bersaglio", 0755}}) {
    std::filesystem::create_directory(dir / name);
    std::filesystem::permissions(dir / name, std::filesystem::perms(mode));
  }
  std::filesystem::create_directory_symlink(dir / "bersaglio", dir / "collegamento");
  // Every case succeeds, including a link to a folder and a path that does not exist.
  for (const char* name : {"aperta", "di-gruppo", "chiusa", "collegamento", "manca"}) {
    EXPECT_TRUE(restrict_own_folder(dir / name).has_value()) << name;
  }
  EXPECT_EQ(mode_of(dir / "aperta"), 0700);
  EXPECT_EQ(mode_of(dir / "di-gruppo"), 0700);
  EXPECT_EQ(mode_of(dir / "chiusa"), 0700);
  EXPECT_EQ(mode_of(dir / "bersaglio"), 0755);  // the link's target is not ours to change
  // A missing path is not created.
  EXPECT_FALSE(std::filesystem::exists(dir / "manca"));
}

}  // namespace
}  // namespace corvia::files
