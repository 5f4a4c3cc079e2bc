#include "database/wiki_folder.hpp"

#include <sys/stat.h>

#include "util/files.hpp"

namespace corvia::database {
namespace {

// Every statement is CREATE … IF NOT EXISTS, so the batch is safe on every open.
// The index on chunks(document_id) keeps the per-document delete of a re-import from
// scanning the whole chunk table; the one on chat_turns(created_at) gives the history in
// its order without sorting every stored answer. wiki_identity holds a random id drawn once,
// with the table (made and filled by one statement, so an existing one is only read): what
// the search keeps in memory about a wiki is kept under it, and a wiki deleted and made
// again at the same path draws another (retrieval_fast.cpp).
constexpr const char* kSchema = R"sql(PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  original_path TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  imported_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  modified_at INTEGER,
  file_size INTEGER,
  file_mtime_ns INTEGER
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  page INTEGER,
  section TEXT,
  content TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_document_id ON chunks(document_id);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(content, content='chunks', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES('delete', old.id, old.content);
  INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TABLE IF NOT EXISTS chat_turns (
  id TEXT PRIMARY KEY,
  question TEXT NOT NULL,
  answer_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS chat_turns_created_at ON chat_turns(created_at);
CREATE TABLE IF NOT EXISTS wiki_identity AS SELECT lower(hex(randomblob(16))) AS id;
)sql";

// The stemmed index beside chunks_fts (retrieval.hpp): the document's name as the note's
// title, the passage's section and its text, each its own column so that bm25 can weigh
// them apart. It stores no text of its own (content=''): FTS5 then needs the exact values
// a row was indexed with to take it out again, which is why a document's chunks go before
// the document itself (its name is one of those values) and a renamed document's chunks are
// indexed again under the new name. Made and filled from the passages already there in one
// write transaction, with the schema version that says it is done, so that a wiki made by
// an earlier version gains it once, and no import slips a passage in between.
constexpr const char* kStemmedIndex = R"sql(
CREATE VIRTUAL TABLE chunks_stem USING fts5(title, section, content, content='', tokenize='corvia_italian');
CREATE TRIGGER chunks_stem_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_stem(rowid, title, section, content)
    VALUES (new.id, (SELECT name FROM documents WHERE id=new.document_id), new.section, new.content);
END;
CREATE TRIGGER chunks_stem_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_stem(chunks_stem, rowid, title, section, content)
    VALUES ('delete', old.id, (SELECT name FROM documents WHERE id=old.document_id), old.section, old.content);
END;
CREATE TRIGGER chunks_stem_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_stem(chunks_stem, rowid, title, section, content)
    VALUES ('delete', old.id, (SELECT name FROM documents WHERE id=old.document_id), old.section, old.content);
  INSERT INTO chunks_stem(rowid, title, section, content)
    VALUES (new.id, (SELECT name FROM documents WHERE id=new.document_id), new.section, new.content);
END;
CREATE TRIGGER documents_chunks_first BEFORE DELETE ON documents BEGIN
  DELETE FROM chunks WHERE document_id=old.id;
END;
CREATE TRIGGER documents_stem_rename AFTER UPDATE OF name ON documents WHEN old.name IS NOT new.name BEGIN
  INSERT INTO chunks_stem(chunks_stem, rowid, title, section, content)
    SELECT 'delete', id, old.name, section, content FROM chunks WHERE document_id=old.id;
  INSERT INTO chunks_stem(rowid, title, section, content)
    SELECT id, new.name, section, content FROM chunks WHERE document_id=new.id;
END;
INSERT INTO chunks_stem(rowid, title, section, content)
  SELECT c.id, d.name, c.section, c.content FROM chunks c JOIN documents d ON d.id=c.document_id;
PRAGMA user_version=1;
)sql";

// What a wiki remembers of its imports: the folders and files it was given (canonical paths),
// which the sync walks again, and for each document the size and modification time (in
// nanoseconds) its bytes had when they were read, so that the sync can pass over a file whose
// size and time are unchanged without opening it. Documents stored before have neither (NULL):
// the next sync reads their bytes once, compares the hash and records both.
constexpr const char* kSources = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK(kind IN ('folder','file')),
  added_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
PRAGMA user_version=2;
)sql";

// The files the person removed from the wiki by hand (by their stored paths): a sync passes
// over them, and so does the walk of a folder imported again, until the file itself is
// imported (database/sources.hpp). Without it a removal lasted until the next sync.
constexpr const char* kExcluded = R"sql(
CREATE TABLE IF NOT EXISTS removed_files (
  path TEXT PRIMARY KEY,
  removed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
PRAGMA user_version=3;
)sql";

// The documents' two file columns, for a table made before them (kSchema gives a new one them).
DataResult<void> add_file_columns(Connection& connection) {
  for (const std::string column : {"file_size", "file_mtime_ns"}) {
    auto present =
        query_int64(connection, "SELECT count(*) FROM pragma_table_info('documents') WHERE name='" + column + "'");
    if (!present) return std::unexpected(DataError::database(present.error()));
    if (*present > 0) continue;
    if (auto added = connection.exec("ALTER TABLE documents ADD COLUMN " + column + " INTEGER"); !added) {
      return std::unexpected(DataError::database(added.error()));
    }
  }
  return {};
}

// The steps that bring an index up to kWikiSchemaVersion, in order: each one's batch sets the
// version it reaches, and `also` (when set) runs in the same transaction.
struct Migration {
  std::int64_t reaches;
  const char* batch;
  DataResult<void> (*also)(Connection&);
};
constexpr Migration kMigrations[] = {
    {1, kStemmedIndex, nullptr}, {2, kSources, add_file_columns}, {3, kExcluded, nullptr}};

DataResult<void> migrate(Connection& connection) {
  for (const Migration& step : kMigrations) {
    auto version = query_int64(connection, "PRAGMA user_version");
    if (!version) return std::unexpected(DataError::database(version.error()));
    if (*version >= step.reaches) continue;
    auto transaction = Transaction::begin(connection, "IMMEDIATE");
    if (!transaction) return std::unexpected(DataError::database(transaction.error()));
    // Another process may have done it while this one waited for the write lock.
    version = query_int64(connection, "PRAGMA user_version");
    if (!version) return std::unexpected(DataError::database(version.error()));
    if (*version >= step.reaches) continue;
    if (auto made = connection.exec(step.batch); !made) return std::unexpected(DataError::database(made.error()));
    if (step.also) {
      if (auto done = step.also(connection); !done) return done;
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(DataError::database(committed.error()));
  }
  return {};
}

}  // namespace

std::string index_page(std::string_view trimmed_name, std::string_view language) {
  std::string out;
  out += "---\n";
  out += "title: \"" + escape_yaml(trimmed_name) + "\"\n";
  out += "language: \"" + escape_yaml(language) + "\"\n";
  out += "created_by: \"Corvia Wiki AI\"\n";
  out += "---\n\n";
  out += "# " + std::string(trimmed_name) + "\n\n";
  out += "Questa Wiki \xC3\xA8 generata localmente. Ogni affermazione deve mantenere il riferimento alla fonte.\n";
  return out;
}

DataResult<void> initialize_wiki_tables(Connection& connection) { return from_sql(connection.exec(kSchema)); }

DataResult<void> initialize_wiki(Connection& connection) {
  if (auto made = initialize_wiki_tables(connection); !made) return made;
  return migrate(connection);
}

DataResult<void> initialize_wiki(const std::filesystem::path& database_path) {
  auto connection = Connection::open(database_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  return initialize_wiki(*connection);
}

DataResult<void> prepare_wiki_folder(const std::filesystem::path& wiki_folder, std::string_view trimmed_name,
                                     std::string_view language) {
  // A folder made here is 0700, and so is every file the wiki gains (files::write_whole,
  // Connection::open). A folder that was already there keeps its mode: it may be one of the
  // person's own folders that happens to carry the wiki's name, or a wiki they shared on
  // purpose; taking its permissions away behind their back is not ours to do.
  auto made = files::create_private_folder(wiki_folder);
  if (!made) return std::unexpected(DataError::io(made.error()));
  for (const char* sub : {"sources", "entities", "concepts", "synthesis"}) {
    auto sub_made = files::create_private_folder(wiki_folder / sub);
    if (!sub_made) return std::unexpected(DataError::io(sub_made.error()));
  }
  const auto index = wiki_folder / "index.md";
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) {
    auto written = files::write_whole(index, index_page(trimmed_name, language));
    if (!written) return std::unexpected(DataError::io(written.error()));
  }
  return initialize_wiki(wiki_folder / kIndexDatabaseName);
}

}  // namespace corvia::database
