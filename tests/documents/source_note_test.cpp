/*
 * Checks the source note: source_note_text turns a path, a sha256 string and chunks into Markdown
 * text, and write_source_note stores that text as sources/source-<id>.md under a wiki folder. The
 * note has quoted front matter (title, original_path, sha256), a heading with the file name, then
 * each chunk's content. A chunk with a page gets a "## Pagina N" heading first. Writing reports
 * failures as std::errc, needs an existing sources folder, and leaves only the note behind.
 */
#include "database/source_note.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvia::database::source_note_path;
using corvia::database::source_note_text;
using corvia::database::write_source_note;
using corvia::documents::Chunk;
using corvia::testing::read_file;
using corvia::testing::TempDir;

namespace {

// A fixed 64-hex-digit string, copied verbatim into each note's sha256 field.
const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Whole notes are compared byte for byte, so any change to spacing, blank lines or escaping shows
// up here.
TEST(SourceNoteText, IsLaidOutByteForByte) {
  struct Case {
    const char* name;
    fs::path path;
    std::vector<Chunk> chunks;
    std::string expected;
  };
  // Chunk initializers are page, content, section; the section never reaches the note. Chunks
  // without a page get no heading, and a page cut twice repeats its heading. Quotes and
  // backslashes are escaped only inside the quoted front-matter values. A file name that is not
  // valid UTF-8 gives the title "documento", while original_path shows the bad byte as U+FFFD.
  const std::vector<Case> cases = {
      {"text file, two chunks without pages",
       "/home/anna/note/diario.md",
       {{std::nullopt, "# Diario\nprimo", "Diario"}, {std::nullopt, "secondo", std::nullopt}},
       "---\n"
       "title: \"diario.md\"\n"
       "original_path: \"/home/anna/note/diario.md\"\n"
       "sha256: \"" + hash + "\"\n"
       "---\n"
       "\n"
       "# diario.md\n"
       "\n"
       "# Diario\nprimo\n"
       "\n"
       "secondo\n"
       "\n"},
      {"pdf, pages 1 and 2, page 2 cut twice",
       "/doc/Report.pdf",
       {{1, "Uno.", std::nullopt}, {2, "Due.", std::nullopt}, {2, "Tre.", "x"}},
       "---\n"
       "title: \"Report.pdf\"\n"
       "original_path: \"/doc/Report.pdf\"\n"
       "sha256: \"" + hash + "\"\n"
       "---\n"
       "\n"
       "# Report.pdf\n"
       "\n"
       "## Pagina 1\n\nUno.\n\n"
       "## Pagina 2\n\nDue.\n\n"
       "## Pagina 2\n\nTre.\n\n"},
      {"double quote and backslash: escaped in the front matter only",
       "/c\\d/il \"vero\" c\\d.txt",
       {},
       "---\n"
       "title: \"il \\\"vero\\\" c\\\\d.txt\"\n"
       "original_path: \"/c\\\\d/il \\\"vero\\\" c\\\\d.txt\"\n"
       "sha256: \"" + hash + "\"\n"
       "---\n"
       "\n"
       "# il \"vero\" c\\d.txt\n"
       "\n"},
      {"name not valid UTF-8",
       "/dati/caf\xe9.md",
       {{std::nullopt, "testo", std::nullopt}},
       "---\n"
       "title: \"documento\"\n"
       "original_path: \"/dati/caf\uFFFD.md\"\n"
       "sha256: \"" + hash + "\"\n"
       "---\n"
       "\n"
       "# documento\n"
       "\n"
       "testo\n\n"},
      {"large page number, content with a trailing line of its own",
       "/x/y.pdf",
       {{18446744073709551615ull, "a\n\nb", std::nullopt}},
       "---\n"
       "title: \"y.pdf\"\n"
       "original_path: \"/x/y.pdf\"\n"
       "sha256: \"" + hash + "\"\n"
       "---\n"
       "\n"
       "# y.pdf\n"
       "\n"
       "## Pagina 18446744073709551615\n\na\n\nb\n\n"},
  };
  // The path is passed as given; only the last component becomes the title.
  for (const auto& c : cases) EXPECT_EQ(source_note_text(c.path, hash, c.chunks), c.expected) << c.name;
}

// The id alone picks the file name: 42 gives sources/source-42.md.
TEST(WriteSourceNote, WritesAndReplacesTheNoteOfTheSameId) {
  TempDir wiki;
  wiki.mkdir("sources");
  const std::vector<Chunk> long_chunks = {{1, std::string(5000, 'x'), std::nullopt}, {2, "fine", std::nullopt}};
  const std::vector<Chunk> short_chunks = {{std::nullopt, "breve", std::nullopt}};

  ASSERT_TRUE(write_source_note(wiki.path(), 42, "/doc/a.pdf", hash, long_chunks).has_value());
  const fs::path note = wiki.path() / "sources" / "source-42.md";
  EXPECT_EQ(source_note_path(wiki.path(), 42), note);
  EXPECT_EQ(read_file(note), source_note_text("/doc/a.pdf", hash, long_chunks));

  // A shorter note replaces the longer one completely; no other file is left behind.
  ASSERT_TRUE(write_source_note(wiki.path(), 42, "/doc/a.pdf", "0000", short_chunks).has_value());
  EXPECT_EQ(read_file(note), source_note_text("/doc/a.pdf", "0000", short_chunks));
  std::vector<fs::path> entries;
  // The directory must then hold exactly the note, so no temporary file from either write
  // survives.
  for (const auto& entry : fs::directory_iterator(wiki.path() / "sources")) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{note});
}

// Without a sources folder the write fails with no_such_file_or_directory and does not create the
// folder. A plain file named sources gives not_a_directory.
TEST(WriteSourceNote, ReportsTheSystemErrorAndCreatesNothing) {
  TempDir wiki;
  const auto missing = write_source_note(wiki.path(), 1, "/doc/a.md", hash, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(wiki.path() / "sources"));

  wiki.write("sources", "un file, non una cartella");
  const auto not_a_folder = write_source_note(wiki.path(), 1, "/doc/a.md", hash, {});
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error(), std::errc::not_a_directory);
}

// A folder at the note's own path makes the final replacement fail with is_a_directory. The folder
// listing must then hold only that blocker, so whatever was written beside it has been removed.
TEST(WriteSourceNote, LeavesNoTemporaryFileWhenTheNoteCannotBeReplaced) {
  TempDir wiki;
  const fs::path blocker = wiki.mkdir("sources/source-3.md");  // a folder where the note goes
  const std::vector<Chunk> one = {{std::nullopt, "x", std::nullopt}};
  const auto result = write_source_note(wiki.path(), 3, "/doc/a.md", hash, one);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::is_a_directory);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(wiki.path() / "sources")) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{blocker});
}

}  // namespace
