/*
 * Checks through GoogleTest that a wiki's database and its notes agree. The database must pass
 * SQLite's integrity check, and chunks and chunks_fts must hold the same number of rows. Each
 * document must have passages and a note whose bytes equal what source_note_text builds from its
 * path, hash and passages. The sources folder must hold only .md files. A failed ASSERT returns
 * from the function at once, so later checks do not run.
 */
#include "support/whole_documents.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "documents/chunking.hpp"

namespace corvia::testing {

void expect_whole_documents(const std::filesystem::path& root) {
  auto db = database::Connection::open(root / database::kIndexDatabaseName);
  ASSERT_TRUE(db.has_value());
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value() && check->step().value_or(false));
  EXPECT_EQ(check->column_text(0), "ok");
  // Equal row counts show that no passage was written to one table without the other.
  EXPECT_EQ(database::query_int64(*db, "SELECT count(*) FROM chunks").value(),
            database::query_int64(*db, "SELECT count(*) FROM chunks_fts").value());
  auto listed = db->prepare("SELECT id, original_path, hash FROM documents ORDER BY id");
  auto passages = db->prepare("SELECT page, section, content FROM chunks WHERE document_id=?1 ORDER BY id");
  while (listed->step().value()) {
    const std::int64_t id = listed->column_int64(0);
    std::vector<documents::Chunk> chunks;
    // The statement is reused for each document, so it is reset before the new id is bound.
    passages->reset();
    passages->bind(1, id);
    while (passages->step().value()) {
      // A NULL page becomes nullopt in the rebuilt chunk.
      const auto page = passages->column_optional_int64(0);
      chunks.push_back({page ? std::optional<std::uint64_t>(*page) : std::nullopt, passages->column_text(2),
                        passages->column_optional_text(1)});
    }
    EXPECT_FALSE(chunks.empty()) << "document " << id << " has no passages";
    std::ifstream note(database::source_note_path(root, id), std::ios::binary);
    ASSERT_TRUE(note.good()) << "document " << id << " has no note";
    // Read as raw bytes, so the note is compared byte for byte.
    const std::string text{std::istreambuf_iterator<char>(note), {}};
    EXPECT_EQ(text, database::source_note_text(listed->column_text(1), listed->column_text(2), chunks))
        << "note of document " << id;
  }
  for (const auto& entry : std::filesystem::directory_iterator(root / "sources")) {
    // Any file left behind that does not end in .md, such as a note's temporary file, fails here.
    EXPECT_TRUE(entry.path().filename().string().ends_with(".md")) << entry.path();
  }
}

}  // namespace corvia::testing
