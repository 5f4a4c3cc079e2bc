// The web view's folders: this version's names, and an earlier version's folder adopted once
// (moved whole, or copied across file systems), never at the cost of its data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "shell/web_data.hpp"
#include "support/temp_dir.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;
using shell::adopt_earlier_folder;

// Every file under `root` with its bytes, by path relative to it.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  }
  return files;
}

// What earlier versions left: WebKit's local storage with a conversation copy, and its salt.
void write_earlier(const fs::path& folder) {
  write_file(folder / "localstorage" / "corvia_app_0.localstorage", "copia della conversazione");
  write_file(folder / "storage" / "salt", "sale");
}

TEST(WebData, FoldersAreTheApplicationsOwn) {
  const auto folders = shell::web_data_folders("/home/anna/.local/share/it.corvia.wikiai", "/home/anna/.cache");
  EXPECT_EQ(folders.data, fs::path("/home/anna/.local/share/it.corvia.wikiai/webview"));
  EXPECT_EQ(folders.cache, fs::path("/home/anna/.cache/it.corvia.wikiai"));
  const auto earlier = shell::earlier_web_data_folders("/home/anna/.local/share", "/home/anna/.cache");
  EXPECT_EQ(earlier.data, fs::path("/home/anna/.local/share/corvia-wiki-ai"));
  EXPECT_EQ(earlier.cache, fs::path("/home/anna/.cache/corvia-wiki-ai"));
}

TEST(WebData, AnEarlierFolderIsMovedOnceAndOnlyWhenNothingIsThereYet) {
  struct Case {
    std::string name;
    bool earlier_folder;   // an earlier version's folder with its data
    bool current_folder;   // something already at the new place (its own data)
    bool earlier_is_file;  // a plain file where the earlier folder would be
    bool moved;
  };
  const Case cases[] = {
      {"first start after the update", true, false, false, true},
      {"no earlier version", false, false, false, false},
      {"already moved, an older version ran since", true, true, false, false},
      {"a file by that name", false, false, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path earlier = dir / "share" / "corvia-wiki-ai";
    // The application data folder itself may not exist yet: start-up makes it later.
    const fs::path current = dir / "share" / "it.corvia.wikiai" / "webview";
    if (c.earlier_folder) write_earlier(earlier);
    if (c.earlier_is_file) write_file(earlier, "non una cartella");
    if (c.current_folder) write_file(current / "localstorage" / "corvia_app_0.localstorage", "copia nuova");
    const auto earlier_before = contents(earlier);
    const auto current_before = contents(current);

    EXPECT_EQ(adopt_earlier_folder(earlier, current), current) << c.name;
    if (c.moved) {
      EXPECT_EQ(contents(current), earlier_before) << c.name;
      EXPECT_FALSE(fs::exists(earlier)) << c.name;
      struct stat parent {};
      ASSERT_EQ(::stat(current.parent_path().c_str(), &parent), 0);
      EXPECT_EQ(parent.st_mode & 0777, 0700u) << c.name << ": the data folder made on the way";
    } else {
      EXPECT_EQ(contents(current), current_before) << c.name;
      EXPECT_EQ(contents(earlier), earlier_before) << c.name;
      EXPECT_EQ(fs::exists(earlier), c.earlier_folder || c.earlier_is_file) << c.name;
    }
  }
}

TEST(WebData, ALinkToAFolderIsMovedAsTheLink) {
  TempDir dir;
  write_earlier(dir / "altrove");
  const fs::path earlier = dir.symlink(dir / "altrove", "share/corvia-wiki-ai");
  const fs::path current = dir / "share" / "it.corvia.wikiai" / "webview";
  EXPECT_EQ(adopt_earlier_folder(earlier, current), current);
  EXPECT_TRUE(fs::is_symlink(current));
  EXPECT_EQ(contents(current), contents(dir / "altrove"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
}

TEST(WebData, WhenTheFolderCannotBeMovedTheEarlierOneIsUsed) {
  TempDir dir;
  const fs::path earlier = dir / "share" / "corvia-wiki-ai";
  write_earlier(earlier);
  const auto before = contents(earlier);
  // A plain file where the application data folder goes: nothing can be made under it.
  write_file(dir / "share" / "it.corvia.wikiai", "d'intralcio");
  const fs::path current = dir / "share" / "it.corvia.wikiai" / "webview";
  EXPECT_EQ(adopt_earlier_folder(earlier, current), earlier);
  EXPECT_EQ(contents(earlier), before);
}

TEST(WebData, AcrossFileSystemsTheFolderIsCopiedThenRemoved) {
  // /dev/shm is a memory file system on Linux; when it is the same device as the temporary
  // folder the case cannot be made here.
  TempDir dir;
  const fs::path other = fs::path("/dev/shm") / ("corvia-web-data-" + std::to_string(::getpid()));
  struct stat here {}, there {};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path earlier = other / "corvia-wiki-ai";
  write_earlier(earlier);
  const auto before = contents(earlier);
  const fs::path current = dir / "share" / "it.corvia.wikiai" / "webview";
  EXPECT_EQ(adopt_earlier_folder(earlier, current), current);
  EXPECT_EQ(contents(current), before);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(fs::path(current.string() + ".partial")));
  fs::remove_all(other);
}

}  // namespace
}  // namespace corvia::testing
