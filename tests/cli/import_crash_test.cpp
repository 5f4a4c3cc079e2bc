/*
 * Makes 400 Markdown notes and a wiki through the CLI, then runs the program's import_documents
 * command in a child process. Meanwhile a watcher thread polls the wiki database and requests a
 * stop once a quarter of the documents are stored, and the test expects the child to die by
 * SIGKILL. Afterwards it checks SQLite integrity and the full-text index, and compares each stored
 * document's passages with a fresh extraction and chunking. A second CLI import must then add the
 * rest, leaving exactly one source note per file.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "database/sqlite.hpp"
#include "documents/chunking.hpp"
#include "documents/extract.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

using database::Connection;
using database::query_int64;

// A real import in a child process is killed with SIGKILL half-way. The database must be
// intact, hold only whole documents, and a second import must complete the rest.
TEST(ImportCrash, KilledImportLeavesWholeDocumentsAndResumes) {
  TempDir dir;
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    std::string body;
    for (int k = 0; k < 120; ++k) {
      body += "Documento " + std::to_string(i) + ", riga " + std::to_string(k) + ": la citt\xC3\xA0 e il contratto.\n";
    }
    // Numbering from 10000 gives every name five digits, so sorting the names by text also sorts
    // them by number.
    write_file(dir / "docs" / ("nota-" + std::to_string(10000 + i) + ".md"), body);
  }
  std::filesystem::create_directories(dir / "archivio");
  auto created = run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto database_path = dir / "archivio" / "alfa" / "wiki.sqlite3";

  std::stop_source kill;
  system::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=" + (dir / "dati").string()};
  options.stop = kill.get_token();
  std::int64_t seen = 0;
  std::thread watcher([&] {
    auto db = Connection::open(database_path);
    // Polls every 5 ms for at most 6000 rounds (about 30 s) until 100 of the 400 documents are
    // stored, and requests the stop either way once the loop ends.
    for (int i = 0; i < 6000 && seen < kFiles / 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = query_int64(*db, "SELECT count(*) FROM documents").value_or(0);
    }
    kill.request_stop();
  });
  auto killed = system::run_process(program_path().string(),
                                    {"invoke", "import_documents",
                                     Json{{"wikiId", 1}, {"paths", {(dir / "docs").string()}}}.dump()},
                                    options);
  watcher.join();
  ASSERT_TRUE(killed.has_value());
  // killed_by_us being false means the import finished on its own, leaving nothing half-done to
  // check.
  ASSERT_TRUE(killed->killed_by_us) << "the import ended before it could be killed";
  EXPECT_EQ(killed->signal, SIGKILL);

  auto db = Connection::open(database_path);
  ASSERT_TRUE(db.has_value());
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check->step().value());
  EXPECT_EQ(check->column_text(0), "ok");
  check->reset();  // ends the read snapshot
  // The FTS5 'integrity-check' command with rank 1 also compares the index against its content
  // table, and exec reports an error if they differ.
  ASSERT_TRUE(db->exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)"));
  const auto stored = query_int64(*db, "SELECT count(*) FROM documents").value();
  EXPECT_GT(stored, 0);
  // A count strictly between 0 and 400 shows that the kill landed part-way through the import.
  EXPECT_LT(stored, kFiles);

  // Every stored document holds exactly the passages a clean import gives it.
  auto documents = db->prepare("SELECT id, original_path FROM documents ORDER BY id");
  auto passages = db->prepare("SELECT page, section, content FROM chunks WHERE document_id=?1 ORDER BY id");
  while (documents->step().value()) {
    const auto path = documents->column_text(1);
    auto extracted = documents::extract(path);
    ASSERT_TRUE(extracted.has_value());
    const auto expected = documents::chunks(*extracted);
    passages->reset();
    passages->bind(1, documents->column_int64(0));
    std::size_t n = 0;
    while (passages->step().value()) {
      // Checked before expected[n] is read, so an extra stored passage fails the test instead of
      // reading past the end.
      ASSERT_LT(n, expected.size()) << path;
      EXPECT_EQ(passages->column_text(2), expected[n].content) << path;
      EXPECT_EQ(passages->column_optional_text(1), expected[n].section) << path;
      ++n;
    }
    EXPECT_EQ(n, expected.size()) << path;
  }

  auto resumed = run_cli(dir / "dati", {"import", "1", (dir / "docs").string(), "--json"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto result = Json::parse(resumed.out);
  EXPECT_EQ(result["imported"].get<std::int64_t>() + result["skipped"].get<std::int64_t>(), kFiles);
  // The documents stored before the kill should be skipped on resume, with a tolerance of one that
  // may be imported again.
  EXPECT_GE(result["skipped"].get<std::int64_t>(), stored - 1);
  EXPECT_EQ(result["failed"].size(), 0u);
  EXPECT_EQ(query_int64(*db, "SELECT count(*) FROM documents").value(), kFiles);
  int notes = 0;  // a killed note write may leave its hidden temporary file beside them
  for (const auto& entry : std::filesystem::directory_iterator(dir / "archivio" / "alfa" / "sources")) {
    const auto name = entry.path().filename().string();
    // The bool adds 0 or 1, so only names shaped like source-*.md are counted.
    notes += name.starts_with("source-") && name.ends_with(".md");
  }
  EXPECT_EQ(notes, kFiles);
}

}  // namespace
}  // namespace corvia::testing
