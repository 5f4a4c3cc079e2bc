/*
 * Tests collect_supported_files and compare_paths. They cover which file names are kept by
 * extension, hidden entries being searched, symbolic links never being followed, duplicate paths
 * merged into one, results sorted component by component by byte value, missing paths and special
 * files dropped without error, and relative inputs staying relative. collect wraps a list of paths
 * for the call, and relative turns results into text relative to a base for readable comparison.
 */
#include "documents/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvia::documents::collect_supported_files;
using corvia::documents::compare_paths;
using corvia::testing::TempDir;

namespace {

std::vector<fs::path> collect(std::initializer_list<fs::path> paths) {
  const std::vector<fs::path> list(paths);
  return collect_supported_files(list);
}

// Paths relative to `base`, as text, to compare results readably.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).native());
  return out;
}

TEST(CollectSupportedFiles, KeepsSupportedExtensionsInAnyCaseAndDropsTheRest) {
  struct Case {
    std::string name;
    bool kept;
  };
  // Only the last extension counts, in any case. A name that is only a dot and an extension is
  // dropped, while "..md" is kept. An empty extension, or one with bytes outside the supported
  // spellings, is dropped, even though such bytes are allowed in the stem.
  const std::vector<Case> cases = {
      {"Report.PDF", true},       {"note.Markdown", true},    {"dati.CSV", true},
      {"a.md", true},             {"b.txt", true},            {"c.tsv", true},
      {"d.xls", true},            {"e.XLSX", true},           {"f.xlsm", true},
      {"g.xlsb", true},           {"h.Ods", true},            {"..md", true},
      {"archivio.tar.md", true},  {"\xff\xfe.txt", true},     {"foto.jpg", false},
      {"archivio.zip", false},    {"LEGGIMI", false},         {".md", false},
      {"vuota.", false},          {"a.t\xffxt", false},       {"nota.md.bak", false},
      {"nota.mdx", false},        {"doc.p\xc3\xa9" "f", false},
      // Web pages and e-books.
      {"pagina.html", true},      {"vecchia.HTM", true},      {"capitolo.xhtml", true},
      {"libro.Epub", true},       {"pagina.shtml", false},    {"libro.epub.part", false},
  };
  TempDir dir;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    dir.write(c.name, "x");
    if (c.kept) expected.push_back(c.name);
  }
  // Each name is a single component, so plain byte order here equals the component order
  // compare_paths gives.
  std::ranges::sort(expected);  // single components: byte order is the path order
  EXPECT_EQ(relative(collect({dir.path()}), dir.path()), expected);
}

TEST(CollectSupportedFiles, SearchesHiddenFoldersAndHiddenFiles) {
  TempDir dir;
  dir.write(".archivio/vecchio.md", "x");
  dir.write(".nascosto.txt", "x");
  dir.write("a/.b/.c/profondo.csv", "x");
  EXPECT_EQ(relative(collect({dir.path()}), dir.path()),
            (std::vector<std::string>{".archivio/vecchio.md", ".nascosto.txt", "a/.b/.c/profondo.csv"}));
}

TEST(CollectSupportedFiles, NeverFollowsSymbolicLinks) {
  TempDir outside;
  const fs::path pdf = outside.write("pdfs/uno.pdf", "x");
  outside.write("pdfs/due.pdf", "x");
  TempDir dir;
  const fs::path file_link = dir.symlink(pdf, "scelti/link.pdf");
  const fs::path folder_link = dir.symlink(outside.path() / "pdfs", "scelti/cartella");
  // The link points at its own folder: following it would walk the same folder again and again.
  dir.symlink(".", "scelti/anello");  // a loop: must not trap the walk
  dir.symlink("inesistente.md", "scelti/rotto.md");
  dir.write("scelti/vero.md", "x");

  // Chosen directly.
  EXPECT_TRUE(collect({file_link}).empty());
  EXPECT_TRUE(collect({folder_link}).empty());
  // With trailing slashes, resolving the path would pass through the link, so these check that
  // such spellings are still treated as the link.
  EXPECT_TRUE(collect({folder_link.native() + "/"}).empty());
  EXPECT_TRUE(collect({folder_link.native() + "//"}).empty());
  // Met inside a chosen folder.
  EXPECT_EQ(relative(collect({dir.path() / "scelti"}), dir.path()), (std::vector<std::string>{"scelti/vero.md"}));
}

TEST(CollectSupportedFiles, ListsAFileReachedTwiceOnce) {
  TempDir dir;
  const fs::path file = dir.write("cartella/a.md", "x");
  dir.write("cartella/b.md", "x");
  const std::vector<std::string> both = {"cartella/a.md", "cartella/b.md"};
  EXPECT_EQ(relative(collect({dir.path() / "cartella", file}), dir.path()), both);
  EXPECT_EQ(relative(collect({file, dir.path() / "cartella"}), dir.path()), both);
  EXPECT_EQ(relative(collect({file, file, file}), dir.path()), (std::vector<std::string>{"cartella/a.md"}));
  // Spelled differently, same components.
  const auto spelled = collect({dir.path() / "cartella//a.md", dir.path() / "cartella/./a.md", file});
  ASSERT_EQ(spelled.size(), 1u);
  EXPECT_EQ(compare_paths(spelled[0], file), 0);
}

TEST(CollectSupportedFiles, SortsComponentByComponentNotAsPlainText) {
  TempDir dir;
  // As plain text "a-b.md" < "a.b/c.md" < "a/b.md"; by components "a" comes first as a
  // prefix of "a-b.md", and "-" (0x2D) sorts before "." (0x2E).
  dir.write("a.b/c.md", "x");
  dir.write("a-b.md", "x");
  dir.write("a/b.md", "x");
  dir.write("Z.md", "x");             // upper case before lower case: bytes, not locale
  dir.write("\xc3\xa8.md", "x");      // «è» after every ASCII letter
  dir.write("a/b/c.md", "x");         // the folder "a/b" sorts before the file "a/b.md"
  EXPECT_EQ(relative(collect({dir.path()}), dir.path()),
            (std::vector<std::string>{"Z.md", "a/b/c.md", "a/b.md", "a-b.md", "a.b/c.md", "\xc3\xa8.md"}));
}

TEST(CollectSupportedFiles, DropsMissingPathsAndOtherEntriesSilently) {
  TempDir dir;
  const fs::path real = dir.write("vero.txt", "x");
  // A named pipe with a supported extension: being no regular file, it is dropped even inside a
  // searched folder.
  ASSERT_EQ(::mkfifo((dir.path() / "tubo.txt").c_str(), 0600), 0);
  EXPECT_TRUE(collect({dir.path() / "manca.md", dir.path() / "manca"}).empty());
  EXPECT_TRUE(collect({}).empty());
  EXPECT_EQ(collect({dir.path() / "manca.md", dir.path(), dir.path() / "tubo.txt"}), std::vector<fs::path>{real});
}

TEST(CollectSupportedFiles, KeepsRelativePathsRelative) {
  TempDir dir;
  dir.write("sub/x.md", "x");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto found = collect({"sub"});
  // The working folder is restored right after the call, before any check, so later tests run in
  // the original folder.
  fs::current_path(previous);
  EXPECT_EQ(found, std::vector<fs::path>{"sub/x.md"});
}

TEST(ComparePaths, OrdersByComponents) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"a//b", "a/b", 0},   {"a/./b", "a/b", 0},  {"a/b/", "a/b", 0},  {"a/b/.", "a/b", 0},
      {"/a", "a", -1},      {"a", "a/b", -1},     {"a/b", "a-b", -1},  {"a-b", "a.b/c", -1},
      {"B", "a", -1},       {"z", "\xc3\xa8", -1}, {"./a", "a", -1},   {"../a", "a", -1},
      {"/x/y", "/x", 1},    {"ab", "a/c", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_paths(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so each case also checks the order is
    // antisymmetric.
    EXPECT_EQ(compare_paths(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
