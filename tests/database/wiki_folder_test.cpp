/*
 * Tests creating a wiki folder against a registry database, and the schema of the wiki's own index
 * database. The first tests drive create_wiki through the YAML escaping of index.md, keeping a
 * folder that already exists, and the two ways it can fail: a file sits where the folder or its
 * database should go. The IndexDatabase fixture makes wiki.sqlite3 in a temporary folder and keeps
 * one open connection. Its tests check how the full-text table follows the chunks table, what a
 * second initialize_wiki keeps, and how the wiki identity is drawn.
 */
#include <gtest/gtest.h>

#include "database/registry.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"

namespace corvia::database {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(EscapeYaml, EscapesBackslashQuoteAndLineFeedInThatOrder) {
  EXPECT_EQ(escape_yaml(R"(a "b" c\d)"), R"(a \"b\" c\\d)");
  EXPECT_EQ(escape_yaml("riga 1\nriga 2"), "riga 1 riga 2");
  // A lone backslash then a quote gives four characters. Escaping the quote first would let the
  // backslash it adds be doubled as well, giving five.
  EXPECT_EQ(escape_yaml("\\\""), "\\\\\\\"");
  // Only the line feed is replaced: tab and carriage return pass through, so a CRLF ending becomes
  // a carriage return and a space.
  EXPECT_EQ(escape_yaml("tab\there\r\n"), "tab\there\r ");
}

TEST(WikiFolder, IndexPageByteForByte) {
  TempDir dir;
  std::filesystem::create_directories(dir / "archivio");
  ASSERT_TRUE(initialize_registry(dir / "registry.sqlite3"));
  // The title holds a quote and a backslash, so the front matter must escape them while the
  // heading line below keeps them as written.
  auto wiki = create_wiki(dir / "registry.sqlite3", "Note \"Q3\" \\ Citt\xC3\xA0", "Italiano", dir / "archivio");
  ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
  EXPECT_EQ(read_file(std::filesystem::path(wiki->root_path) / "index.md"),
            "---\n"
            "title: \"Note \\\"Q3\\\" \\\\ Citt\xC3\xA0\"\n"
            "language: \"Italiano\"\n"
            "created_by: \"Corvia Wiki AI\"\n"
            "---\n"
            "\n"
            "# Note \"Q3\" \\ Citt\xC3\xA0\n"
            "\n"
            "Questa Wiki \xC3\xA8 generata localmente. Ogni affermazione deve mantenere il riferimento alla fonte.\n");
}

// The folder already has an edited index.md and only the sources subfolder. The name "Alfa" lands
// in the folder alfa, which this test relies on.
TEST(WikiFolder, ExistingFolderKeepsEditedIndexAndGainsMissingSubfolders) {
  TempDir dir;
  const auto wiki_folder = dir / "archivio" / "alfa";
  write_file(wiki_folder / "index.md", "# Mia pagina, modificata\n");
  std::filesystem::create_directories(wiki_folder / "sources");
  ASSERT_TRUE(initialize_registry(dir / "registry.sqlite3"));
  auto wiki = create_wiki(dir / "registry.sqlite3", "Alfa", "it", dir / "archivio");
  ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
  // The existing index is left byte for byte; only the absent subfolders are added.
  EXPECT_EQ(read_file(wiki_folder / "index.md"), "# Mia pagina, modificata\n");
  for (const char* sub : {"entities", "concepts", "synthesis"}) {
    EXPECT_TRUE(std::filesystem::is_directory(wiki_folder / sub)) << sub;
  }
}

TEST(WikiFolder, FileWhereWikiFolderShouldBeIsAnIoErrorAndNothingIsRegistered) {
  TempDir dir;
  // A regular file takes the folder's path, so creating the folder fails as a file operation.
  write_file(dir / "archivio" / "alfa", "un file col nome della cartella");
  ASSERT_TRUE(initialize_registry(dir / "registry.sqlite3"));
  auto wiki = create_wiki(dir / "registry.sqlite3", "Alfa", "it", dir / "archivio");
  ASSERT_FALSE(wiki.has_value());
  EXPECT_TRUE(wiki.error().message().starts_with("operazione sui file non riuscita: ")) << wiki.error().message();
  // The failure leaves the blocking file untouched, and no wiki row is written to the registry.
  EXPECT_EQ(read_file(dir / "archivio" / "alfa"), "un file col nome della cartella");
  EXPECT_TRUE(list_wikis(dir / "registry.sqlite3")->empty());
}

TEST(WikiFolder, FileWhereIndexDatabaseShouldBeIsADatabaseError) {
  TempDir dir;
  // 2048 bytes of 'z' take the place of wiki.sqlite3, so SQLite's own "file is not a database"
  // text reaches the error message.
  write_file(dir / "archivio" / "alfa" / "wiki.sqlite3", std::string(2048, 'z'));
  auto wiki = create_wiki(dir / "registry.sqlite3", "Alfa", "it", dir / "archivio");
  ASSERT_FALSE(wiki.has_value());
  EXPECT_EQ(wiki.error().message(), "database non disponibile: file is not a database");
  // What was made before the failure stays; there is no registry row.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "archivio" / "alfa" / "index.md"));
  // The registry is initialized only here, after the failure, so that list_wikis can be asked
  // whether a row was written.
  ASSERT_TRUE(initialize_registry(dir / "registry.sqlite3"));
  EXPECT_TRUE(list_wikis(dir / "registry.sqlite3")->empty());
}

class IndexDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initialize_wiki(path()).has_value());
    auto c = Connection::open(path());
    ASSERT_TRUE(c.has_value());
    db_.emplace(std::move(*c));
  }
  std::filesystem::path path() const { return dir_ / "wiki.sqlite3"; }
  // Counts the chunks whose full-text entry matches the query bound to ?1. A failed prepare or
  // step marks the test failed rather than stopping it.
  std::int64_t matches(const std::string& query) {
    auto s = db_->prepare("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1");
    EXPECT_TRUE(s.has_value());
    s->bind(1, std::string_view(query));
    EXPECT_TRUE(s->step().value_or(false));
    return s->column_int64(0);
  }
  TempDir dir_;
  std::optional<Connection> db_;
};

TEST_F(IndexDatabase, FullTextIndexFollowsChunksWithoutAccents) {
  // The document gets id 1 in the fresh table, which the chunk's document_id refers to.
  ASSERT_TRUE(db_->exec("INSERT INTO documents(name, original_path, hash, kind) VALUES('a.txt', '/a.txt', 'h', 'txt');"
                        "INSERT INTO chunks(document_id, content) VALUES(1, 'La Citt\xC3\xA0 di Perugia');"));
  // Both the lower-case query without the accent and the upper-case query with it find the chunk,
  // so matching ignores case and accents.
  EXPECT_EQ(matches("citta"), 1);
  EXPECT_EQ(matches("CITT\xC3\x80"), 1);
  // The full-text table is never written directly: an update and a delete of the chunk are enough
  // to change what it matches.
  ASSERT_TRUE(db_->exec("UPDATE chunks SET content = 'Un borgo di montagna' WHERE id = 1"));
  EXPECT_EQ(matches("citta"), 0);
  EXPECT_EQ(matches("montagna"), 1);
  ASSERT_TRUE(db_->exec("DELETE FROM chunks WHERE id = 1"));
  EXPECT_EQ(matches("montagna"), 0);
}

TEST_F(IndexDatabase, ReinitializingKeepsEverythingAndAddsTheChunkIndex) {
  // Rows go into three tables and the chunks_document_id index is dropped, to show that a second
  // initialize_wiki loses no rows and restores the index.
  ASSERT_TRUE(db_->exec("INSERT INTO documents(name, original_path, hash, kind) VALUES('a.txt', '/a.txt', 'h', 'txt');"
                        "INSERT INTO chunks(document_id, content) VALUES(1, 'uno');"
                        "INSERT INTO chat_turns VALUES('t1', 'q', '{}', '2025-01-01');"
                        "DROP INDEX chunks_document_id;"));
  // Runs by path while the fixture's connection stays open, so the counts below are read through a
  // connection made before the reinitialization.
  ASSERT_TRUE(initialize_wiki(path()).has_value());
  EXPECT_EQ(query_int64(*db_, "SELECT count(*) FROM documents").value(), 1);
  EXPECT_EQ(query_int64(*db_, "SELECT count(*) FROM chunks").value(), 1);
  EXPECT_EQ(query_int64(*db_, "SELECT count(*) FROM chat_turns").value(), 1);
  EXPECT_EQ(matches("uno"), 1);
  EXPECT_EQ(query_int64(*db_, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='chunks_document_id'")
                .value(),
            1);
  // The delete of one document's passages uses the index rather than scanning the table.
  auto plan = db_->prepare("EXPLAIN QUERY PLAN DELETE FROM chunks WHERE document_id=?1");
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->step().value_or(false));
  // Column 3 of an EXPLAIN QUERY PLAN row is its detail text, which names the index when one is
  // used.
  EXPECT_NE(plan->column_text(3).find("chunks_document_id"), std::string::npos) << plan->column_text(3);
  EXPECT_EQ(query_int64(*db_, "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode='wal'").value(), 1);
}

// The identity under which the search keeps what it knows of a wiki: drawn once with the
// database, kept by every later completion of the schema, drawn anew for a new database at
// the same path, and given to a wiki made before identities. Completing the schema of a
// wiki that has one writes nothing, so the wiki list does not wait for an import.
TEST_F(IndexDatabase, IdentityDrawnOnceAndOnlyReadAfterwards) {
  const auto identity = [](Connection& db) {
    // group_concat joins every row, so a second identity row would make the text longer than the
    // 32 characters checked.
    auto s = db.prepare("SELECT group_concat(id) FROM wiki_identity");
    EXPECT_TRUE(s && s->step().value_or(false));
    return s ? s->column_text(0) : std::string();
  };
  const std::string first = identity(*db_);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;

  {
    auto writer = Connection::open(path());
    ASSERT_TRUE(writer.has_value());
    // Another connection holds the write lock. initialize_wiki can then succeed only if it writes
    // nothing to a wiki that already has an identity.
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    EXPECT_TRUE(initialize_wiki(path()).has_value());  // would wait 5 s for the lock, then fail
    ASSERT_TRUE(writer->exec("ROLLBACK"));
  }
  EXPECT_EQ(identity(*db_), first);

  db_.reset();
  // The WAL and shared-memory files go too; otherwise the new database could pick up pages of the
  // old one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path().string() + suffix);
  ASSERT_TRUE(initialize_wiki(path()).has_value());
  auto made_again = Connection::open(path());
  ASSERT_TRUE(made_again.has_value());
  const std::string second = identity(*made_again);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);

  // Dropping the table makes the database look like one made before identities. The Connection
  // overload must then create the table and draw a fresh identity.
  ASSERT_TRUE(made_again->exec("DROP TABLE wiki_identity"));
  ASSERT_TRUE(initialize_wiki(*made_again).has_value());
  const std::string given = identity(*made_again);
  EXPECT_EQ(given.size(), 32u);
  EXPECT_NE(given, second);
}

}  // namespace
}  // namespace corvia::database
