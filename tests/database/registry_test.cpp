/*
 * Tests the registry of wikis, a SQLite file with one row per wiki (id, name, language, folder),
 * while each wiki keeps its own database inside its folder. create_wiki checks the storage folder
 * and the name, turns the name into a folder name with slug, and prepares the subfolders and the
 * database. list_wikis, latest_wiki and wiki_root read the registry back and look at each wiki's
 * folder or database as they go. Every test starts from an initialized registry and an empty
 * storage folder in its own temporary directory.
 */
#include <gtest/gtest.h>

#include "database/registry.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"

namespace corvia::database {
namespace {

using testing::TempDir;

class RegistryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh registry file and an existing storage folder.
  void SetUp() override {
    ASSERT_TRUE(initialize_registry(registry()).has_value());
    std::filesystem::create_directories(storage());
  }
  std::filesystem::path registry() const { return dir_ / "registry.sqlite3"; }
  std::filesystem::path storage() const { return dir_ / "archivio"; }
  TempDir dir_;
};

// slug lower-cases letters, including non-ASCII ones, keeps letters and numbers, turns each run of
// other characters into a single hyphen, and trims hyphens at both ends; a name with nothing left
// gives an empty slug.
TEST(Slug, FoldsNamesToFolderNames) {
  // In "Note – Città!!" the run of space, dash and space becomes one hyphen and the trailing "!!"
  // disappears.
  const std::pair<const char*, const char*> cases[] = {
      {"Contratti 2024", "contratti-2024"},
      {"Note \xE2\x80\x93 Citt\xC3\xA0!!", "note-citt\xC3\xA0"},
      {"Ricerca_Q3/2024", "ricerca-q3-2024"},
      {"***", ""},
      {"  --Alfa--  ", "alfa"},
      {"\xC3\x89TUDE", "\xC3\xA9tude"},                       // accented capitals lower-case
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // Cyrillic МИР → мир
      {"\xC4\xB0stanbul", "i-stanbul"},  // İ lower-cases to i + U+0307, a mark that is not alphanumeric
      {"Fase \xE2\x85\xA2", "fase-\xE2\x85\xB2"},                // Roman numeral: a number, kept
      {"a\xC2\xA0\xC2\xA0" "b", "a-b"},                      // no-break spaces separate
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(slug(name), expected) << name;
}

// With no rows, the list is empty and latest succeeds with no value: the outer result carries
// errors, and the inner optional carries the wiki.
TEST_F(RegistryTest, EmptyRegistryHasNoWikis) {
  auto wikis = list_wikis(registry());
  ASSERT_TRUE(wikis.has_value());
  EXPECT_TRUE(wikis->empty());
  auto latest = latest_wiki(registry());
  ASSERT_TRUE(latest.has_value());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(RegistryTest, CreateTrimsNameAndPreparesFolder) {
  // Leading spaces and a tab, and a trailing em space, are trimmed; an empty language is accepted
  // and kept as it is.
  auto wiki = create_wiki(registry(), " \t Archivio Clienti\xE2\x80\x83 ", "", storage());
  ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
  EXPECT_EQ(wiki->name, "Archivio Clienti");
  EXPECT_EQ(wiki->language, "");
  // The folder takes the slug of the trimmed name and sits under the storage folder.
  EXPECT_EQ(wiki->root_path, (storage() / "archivio-clienti").string());
  EXPECT_EQ(wiki->document_count, 0u);
  for (const char* sub : {"sources", "entities", "concepts", "synthesis"}) {
    EXPECT_TRUE(std::filesystem::is_directory(storage() / "archivio-clienti" / sub)) << sub;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(storage() / "archivio-clienti" / "wiki.sqlite3"));
  EXPECT_EQ(to_json(*wiki).dump(),
            R"({"id":1,"name":"Archivio Clienti","language":"","rootPath":")" + wiki->root_path +
                R"(","documentCount":0,"chunkCount":0})");
}

// The limit counts code points, not bytes: adding one ASCII letter to the 80 accepted letters is
// refused.
TEST_F(RegistryTest, NameLengthCountsCodePoints) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA8";  // 160 bytes, 80 letters
  auto accepted = create_wiki(registry(), eighty, "Italiano", storage());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  auto refused = create_wiki(registry(), eighty + "a", "Italiano", storage());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "nome Wiki non valido");
}

// A "***" name with a good folder fails on the name but with a missing folder fails on the folder,
// so the folder is checked before the name's slug.
TEST_F(RegistryTest, ValidationOrderAndMessages) {
  testing::write_file(dir_ / "file.txt", "non una cartella");
  struct Case {
    const char* name;
    std::filesystem::path folder;
    const char* message;
  };
  const Case cases[] = {
      {"   ", storage(), "nome Wiki non valido"},
      {"***", storage(), "nome Wiki non valido"},
      {"***", dir_ / "manca", "cartella di conservazione non valida"},
      {"Prova", "archivio", "cartella di conservazione non valida"},  // relative, even if it existed
      {"Prova", dir_ / "file.txt", "cartella di conservazione non valida"},
      {"Prova", dir_ / "manca", "cartella di conservazione non valida"},
  };
  // "archivio" exists relative to the working folder, and is still refused.
  const auto previous = std::filesystem::current_path();
  // Moving into the temporary directory makes the relative "archivio" point at the existing
  // storage folder; the old working folder is restored after the loop.
  std::filesystem::current_path(dir_.path());
  for (const auto& c : cases) {
    auto result = create_wiki(registry(), c.name, "Italiano", c.folder);
    ASSERT_FALSE(result.has_value()) << c.name << " " << c.folder;
    EXPECT_EQ(result.error().message(), c.message) << c.name << " " << c.folder;
  }
  std::filesystem::current_path(previous);
  auto wikis = list_wikis(registry());
  ASSERT_TRUE(wikis.has_value());
  EXPECT_TRUE(wikis->empty());
  // No refused call leaves a row or a folder behind.
  EXPECT_FALSE(std::filesystem::exists(storage() / "prova"));
}

// A name whose slug gives the same folder returns the same id and updates the name and language in
// place instead of adding a row.
TEST_F(RegistryTest, RecreatingKeepsIdAndRenamesWhenSlugMatches) {
  auto first = create_wiki(registry(), "Archivio Clienti", "Italiano", storage());
  auto again = create_wiki(registry(), "Archivio Clienti", "Italiano", storage());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->id, again->id);
  auto renamed = create_wiki(registry(), "archivio-clienti", "English", storage());
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->id, first->id);
  auto wikis = list_wikis(registry());
  ASSERT_TRUE(wikis.has_value());
  ASSERT_EQ(wikis->size(), 1u);
  EXPECT_EQ((*wikis)[0].name, "archivio-clienti");
  EXPECT_EQ((*wikis)[0].language, "English");
}

// Ordering folds ASCII case only and breaks ties by id, so alfa (id 2) comes before Alfa (id 3);
// the two are separate wikis because their folders differ.
TEST_F(RegistryTest, ListOrdersByNameIgnoringAsciiCaseThenId) {
  ASSERT_TRUE(create_wiki(registry(), "beta", "it", storage()));
  std::filesystem::create_directories(dir_ / "altro");
  ASSERT_TRUE(create_wiki(registry(), "alfa", "it", dir_ / "altro"));  // id 2
  ASSERT_TRUE(create_wiki(registry(), "Alfa", "it", storage()));       // id 3, different folder
  auto wikis = list_wikis(registry());
  ASSERT_TRUE(wikis.has_value());
  ASSERT_EQ(wikis->size(), 3u);
  EXPECT_EQ((*wikis)[0].name, "alfa");
  EXPECT_EQ((*wikis)[1].name, "Alfa");
  EXPECT_EQ((*wikis)[2].name, "beta");
}

// Counts come from each wiki's own database; a wiki whose database file is gone is left out of the
// list but keeps its registry row.
TEST_F(RegistryTest, ListShowsRealCountsAndSkipsWikisWithoutDatabase) {
  auto a = create_wiki(registry(), "Alfa", "it", storage());
  auto b = create_wiki(registry(), "Beta", "it", storage());
  ASSERT_TRUE(a && b);
  {
    auto db = Connection::open(std::filesystem::path(a->root_path) / "wiki.sqlite3");
    ASSERT_TRUE(db.has_value());
    // One document with two passages, written directly so that both counts can be checked.
    ASSERT_TRUE(db->exec("INSERT INTO documents(name, original_path, hash, kind) VALUES('x', '/x', 'h', 'txt');"
                         "INSERT INTO chunks(document_id, content) VALUES(1, 'uno'), (1, 'due');"));
  }
  std::filesystem::remove(std::filesystem::path(b->root_path) / "wiki.sqlite3");
  auto wikis = list_wikis(registry());
  ASSERT_TRUE(wikis.has_value());
  ASSERT_EQ(wikis->size(), 1u);
  EXPECT_EQ((*wikis)[0].document_count, 1u);
  EXPECT_EQ((*wikis)[0].chunk_count, 2u);
  // The newest wiki lost its database: latest is none even though an older one is intact.
  auto latest = latest_wiki(registry());
  ASSERT_TRUE(latest.has_value());
  EXPECT_FALSE(latest->has_value());
  // Its registry row stays, and wiki_root still finds the folder.
  auto root = wiki_root(registry(), b->id);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->string(), b->root_path);
}

// The list reads the passages' number from the full-text index's own count; after every kind
// of change it must be the table's count, including past one byte of varint (128, 16,384).
TEST_F(RegistryTest, ListedPassagesFollowInsertsDeletesAndUpdates) {
  auto wiki = create_wiki(registry(), "Alfa", "it", storage());
  ASSERT_TRUE(wiki.has_value());
  auto db = Connection::open(std::filesystem::path(wiki->root_path) / "wiki.sqlite3");
  ASSERT_TRUE(db.has_value());
  // Expected counts step by step: 0, 1, 130 (1 + 129), 129 after the delete, still 129 after the
  // update, 16,400 (129 + 16,271), unchanged after the rollback, then 0.
  const std::vector<std::pair<const char*, std::string>> steps = {
      {"a wiki never written", ""},
      {"one passage",
       "INSERT INTO documents(name, original_path, hash, kind) VALUES('x', '/x', 'h', 'txt');"
       "INSERT INTO chunks(document_id, content) VALUES(1, 'uno');"},
      {"130 passages",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<129) "
       "INSERT INTO chunks(document_id, content) SELECT 1, 'passaggio ' || i FROM n;"},
      {"one deleted", "DELETE FROM chunks WHERE id=5;"},
      {"one rewritten", "UPDATE chunks SET content='riscritto' WHERE id=7;"},
      {"16,400 passages",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<16271) "
       "INSERT INTO chunks(document_id, content) SELECT 1, 'altro ' || i FROM n;"},
      {"a rolled-back insert", "BEGIN; INSERT INTO chunks(document_id, content) VALUES(1, 'via'); ROLLBACK;"},
      {"the document removed with its passages", "DELETE FROM chunks WHERE document_id=1; DELETE FROM documents;"},
  };
  for (const auto& [label, sql] : steps) {
    // The first step runs no SQL, so the count is also checked on a database never written.
    if (!sql.empty()) ASSERT_TRUE(db->exec(sql)) << label;
    auto counted = query_int64(*db, "SELECT count(*) FROM chunks");
    ASSERT_TRUE(counted.has_value());
    auto wikis = list_wikis(registry());
    ASSERT_TRUE(wikis.has_value() && wikis->size() == 1u) << label;
    EXPECT_EQ((*wikis)[0].chunk_count, static_cast<std::uint64_t>(*counted)) << label;
  }
}

// Latest is the highest id: recreating Alfa updates row 1 in place, so Beta stays the newest.
TEST_F(RegistryTest, LatestIsHighestIdAndRecreationDoesNotPromote) {
  auto a = create_wiki(registry(), "Alfa", "it", storage());
  auto b = create_wiki(registry(), "Beta", "it", storage());
  ASSERT_TRUE(create_wiki(registry(), "Alfa", "en", storage()));
  auto latest = latest_wiki(registry());
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->id, b->id);
  EXPECT_NE(a->id, b->id);
}

// wiki_root gives the same message for an unknown id, a deleted folder, and a path that is now a
// regular file.
TEST_F(RegistryTest, WikiRootRefusesMissingRowsAndFolders) {
  auto a = create_wiki(registry(), "Alfa", "it", storage());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(wiki_root(registry(), 999).error().message(), "Wiki non trovata");
  std::filesystem::remove_all(a->root_path);
  EXPECT_EQ(wiki_root(registry(), a->id).error().message(), "Wiki non trovata");
  testing::write_file(a->root_path, "ora un file");
  EXPECT_EQ(wiki_root(registry(), a->id).error().message(), "Wiki non trovata");
}

// The symlink and the trailing "." are resolved before the path is stored, so root_path names the
// real storage folder.
TEST_F(RegistryTest, StorageFolderThroughSymlinkIsStoredResolved) {
  std::filesystem::create_directory_symlink(storage(), dir_ / "collegamento");
  auto wiki = create_wiki(registry(), "Alfa", "it", dir_ / "collegamento" / "." );
  ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
  EXPECT_EQ(wiki->root_path, (storage() / "alfa").string());
}

// 4096 bytes of "x" carry no SQLite header, so the first read fails with SQLite's own message
// after the database prefix.
TEST_F(RegistryTest, CorruptRegistryIsADatabaseError) {
  testing::write_file(registry(), std::string(4096, 'x'));
  auto wikis = list_wikis(registry());
  ASSERT_FALSE(wikis.has_value());
  EXPECT_EQ(wikis.error().message(), "database non disponibile: file is not a database");
}

}  // namespace
}  // namespace corvia::database
