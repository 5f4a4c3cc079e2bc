/*
 * Keeps the registry of wikis and summarises each wiki from its own index database. Each public
 * call opens the registry, reads or writes rows of `wikis` (id, name, language, root_path), and
 * closes that connection before opening any wiki's index. `summarize` then completes that wiki's
 * tables and counts its documents and passages, preferring the count FTS5 stores over a scan.
 * Names are checked by `checked_name`, and `slug` turns a name into a folder name; a wiki is valid
 * only when both succeed.
 */
#include "database/registry.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>

#include "database/wiki_folder.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

// `root_path` is UNIQUE, and `create_wiki`'s upsert uses it as its conflict target, so one folder
// is registered at most once.
constexpr const char* kRegistrySchema = R"sql(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS wikis (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  language TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr std::size_t kMaxNameLength = 80;

// Every SELECT passed to `read_row` must list id, name, language and root_path in that order,
// since it reads columns 0 to 3 by position.
struct RegistryRow {
  std::int64_t id;
  std::string name;
  std::string language;
  std::string root_path;
};

RegistryRow read_row(const Statement& statement) {
  return {statement.column_int64(0), statement.column_text(1), statement.column_text(2), statement.column_text(3)};
}

// The number of passages as FTS5 keeps it: the full-text table is written by the triggers of
// `chunks` in the same transactions, and FTS5 stores its row count (for bm25's averages) at
// the start of its averages record, rowid 1 of chunks_fts_data — a varint in SQLite's own
// encoding, followed by one per column. Counting `chunks` walks a whole index instead (SQLite
// stores no row count): about 2 ms for 50,000 passages, which the library paid per wiki on
// every listing. Nothing when the record is missing (a table never written) or unreadable.
std::optional<std::uint64_t> stored_passage_count(Connection& connection) {
  // A failed prepare, such as a wiki without the FTS5 table, also gives nothing, so `summarize`
  // falls back to counting `chunks`.
  auto statement = connection.prepare("SELECT block FROM chunks_fts_data WHERE id=1");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  // A step error, no row, or a NULL block are all treated as a missing record, not as a failure.
  if (!row || !*row || statement->column_is_null(0)) return std::nullopt;
  const std::string_view block = statement->column_view(0);
  std::uint64_t value = 0;
  // Each byte adds its low seven bits while its high bit is set. For example, bytes 0x81 0x00 give
  // (0<<7|1)=1, then (1<<7|0)=128, and the clear high bit stops at 128. A block that ends before a
  // byte with a clear high bit gives nothing.
  for (std::size_t i = 0; i < block.size() && i < 9; ++i) {
    const auto byte = static_cast<std::uint8_t>(block[i]);
    if (i == 8) return (value << 8) | byte;  // the ninth byte gives all its eight bits
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Initialises the wiki's index database and counts its documents and passages.
DataResult<WikiSummary> summarize(RegistryRow row, const std::filesystem::path& database_path) {
  // One connection both completes the schema and counts: the list runs on the UI thread
  // for every wiki, and a second open would parse the schema again.
  auto connection = Connection::open(database_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  // `initialize_wiki_tables` runs before the counts, so a wiki whose index lacks tables gets them
  // instead of failing the count queries.
  if (auto initialized = initialize_wiki_tables(*connection); !initialized) return std::unexpected(initialized.error());
  auto documents = query_int64(*connection, "SELECT count(*) FROM documents");
  if (!documents) return std::unexpected(DataError::database(documents.error()));
  std::uint64_t chunk_count = 0;
  if (auto stored = stored_passage_count(*connection)) {
    chunk_count = *stored;
  } else {
    auto chunks = query_int64(*connection, "SELECT count(*) FROM chunks");
    if (!chunks) return std::unexpected(DataError::database(chunks.error()));
    chunk_count = static_cast<std::uint64_t>(*chunks);
  }
  return WikiSummary{row.id,
                     std::move(row.name),
                     std::move(row.language),
                     std::move(row.root_path),
                     static_cast<std::uint64_t>(*documents),
                     chunk_count};
}

}  // namespace

// The keys are camelCase, unlike the struct's fields.
Json to_json(const WikiSummary& wiki) {
  Json j = Json::object();
  j["id"] = wiki.id;
  j["name"] = wiki.name;
  j["language"] = wiki.language;
  j["rootPath"] = wiki.root_path;
  j["documentCount"] = wiki.document_count;
  j["chunkCount"] = wiki.chunk_count;
  return j;
}

DataResult<void> initialize_registry(const std::filesystem::path& registry_path) {
  auto connection = Connection::open(registry_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  // Creating the registry can be repeated: the table is made only if absent.
  return from_sql(connection->exec(kRegistrySchema));
}

DataResult<std::vector<WikiSummary>> list_wikis(const std::filesystem::path& registry_path) {
  // Rows are gathered first and the registry connection is closed at the end of the braces, before
  // any wiki's index is opened.
  std::vector<RegistryRow> rows;
  {
    auto connection = Connection::open(registry_path);
    if (!connection) return std::unexpected(DataError::database(connection.error()));
    auto statement =
        connection->prepare("SELECT id, name, language, root_path FROM wikis ORDER BY name COLLATE NOCASE, id");
    if (!statement) return std::unexpected(DataError::database(statement.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(DataError::database(row.error()));
      if (!*row) break;
      rows.push_back(read_row(*statement));
    }
  }
  std::vector<WikiSummary> wikis;
  wikis.reserve(rows.size());
  for (auto& row : rows) {
    const auto database_path = std::filesystem::path(row.root_path) / kIndexDatabaseName;
    // A registered wiki whose index file is not a regular file is left out of the list without an
    // error. A wiki whose index exists but fails to summarise fails the whole listing.
    if (!files::is_regular_file(database_path)) continue;
    auto summary = summarize(std::move(row), database_path);
    if (!summary) return std::unexpected(summary.error());
    wikis.push_back(std::move(*summary));
  }
  return wikis;
}

DataResult<std::optional<WikiSummary>> latest_wiki(const std::filesystem::path& registry_path) {
  std::optional<RegistryRow> latest;
  {
    auto connection = Connection::open(registry_path);
    if (!connection) return std::unexpected(DataError::database(connection.error()));
    // The latest wiki is the one with the highest id.
    auto statement = connection->prepare("SELECT id, name, language, root_path FROM wikis ORDER BY id DESC LIMIT 1");
    if (!statement) return std::unexpected(DataError::database(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (*row) latest = read_row(*statement);
  }
  // There is no wiki when the registry is empty or when the latest row's index file is missing.
  // The latest wiki is not skipped in favour of an older one.
  if (!latest) return std::optional<WikiSummary>{};
  const auto database_path = std::filesystem::path(latest->root_path) / kIndexDatabaseName;
  if (!files::is_regular_file(database_path)) return std::optional<WikiSummary>{};
  auto summary = summarize(std::move(*latest), database_path);
  if (!summary) return std::unexpected(summary.error());
  return std::optional<WikiSummary>(std::move(*summary));
}

DataResult<std::filesystem::path> wiki_root(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto connection = Connection::open(registry_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  auto statement = connection->prepare("SELECT root_path FROM wikis WHERE id=?1");
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  statement->bind(1, wiki_id);
  auto row = statement->step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::wiki_not_found());
  std::filesystem::path root = statement->column_text(0);
  // A stored path that is relative, or that is no longer a directory, is reported the same way as
  // a missing row.
  if (!root.is_absolute() || !files::is_directory(root)) return std::unexpected(DataError::wiki_not_found());
  return root;
}

std::string slug(std::string_view name) {
  // Full Unicode lower-casing (root locale): one character may become several.
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Full lower-casing can change the length, so the loop walks the lowered text rather than the
  // input.
  lowered.toLower(icu::Locale::getRoot());
  std::string out;
  bool pending_separator = false;
  for (int32_t i = 0; i < lowered.length();) {
    const UChar32 c = lowered.char32At(i);
    i += U16_LENGTH(c);
    // This test is the same one `is_alphanumeric` uses in retrieval, so letters of any script and
    // any numeric character are kept.
    const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
    if (!alphanumeric) {
      // A separator is only noted while output exists, which drops leading separators. It is
      // written only before the next kept character, so a trailing run adds nothing. For example,
      // "  Note, Legge 3!" becomes "note-legge-3".
      pending_separator = !out.empty();
      continue;
    }
    if (pending_separator) out.push_back('-');
    pending_separator = false;
    text::append_code_point(out, static_cast<char32_t>(c));
  }
  return out;
}

namespace {

// The name as stored: trimmed, 1 to 80 code points. (That a folder can be named after it is
// checked apart: a new wiki checks its storage folder in between.)
DataResult<std::string> checked_name(std::string_view name) {
  // Invalid UTF-8 is replaced before trimming, and the length limit counts code points, not bytes.
  std::string trimmed = text::trim(text::lossy_utf8(name));
  const std::size_t length = text::code_point_count(trimmed);
  if (length < 1 || length > kMaxNameLength) return std::unexpected(DataError::invalid_name());
  return trimmed;
}

}  // namespace

DataResult<std::string> wiki_name(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto connection = Connection::open(registry_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  auto statement = connection->prepare("SELECT name FROM wikis WHERE id=?1");
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  statement->bind(1, wiki_id);
  auto row = statement->step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::wiki_not_found());
  return statement->column_text(0);
}

DataResult<WikiSummary> rename_wiki(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                    std::string_view name) {
  auto trimmed = checked_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  // The same names as a new wiki may take, though the folder keeps its own.
  if (slug(*trimmed).empty()) return std::unexpected(DataError::invalid_name());
  // `wiki_root` checks that both the row and the folder exist before anything is written. The
  // SELECT below checks the row again on its own connection before the UPDATE.
  auto root = wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  std::optional<RegistryRow> before;
  {
    auto connection = Connection::open(registry_path);
    if (!connection) return std::unexpected(DataError::database(connection.error()));
    auto select = connection->prepare("SELECT id, name, language, root_path FROM wikis WHERE id=?1");
    if (!select) return std::unexpected(DataError::database(select.error()));
    select->bind(1, wiki_id);
    auto row = select->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) return std::unexpected(DataError::wiki_not_found());
    before = read_row(*select);
    auto update = connection->prepare("UPDATE wikis SET name=?1 WHERE id=?2");
    if (!update) return std::unexpected(DataError::database(update.error()));
    update->bind(1, std::string_view(*trimmed)).bind(2, wiki_id);
    if (auto done = update->run(); !done) return std::unexpected(DataError::database(done.error()));
  }
  // index.md is the wiki's own page, titled with its name; the person may have made it theirs,
  // and then it is theirs to retitle. A page that cannot be read or written leaves the rename
  // done: the registry is what names the wiki.
  const auto index = *root / "index.md";
  // The page is rewritten only when its bytes equal the page built from the old name and language,
  // and the write's result is ignored.
  if (auto page = files::read_whole(index); page && *page == index_page(before->name, before->language)) {
    (void)files::write_whole(index, index_page(*trimmed, before->language));
  }
  RegistryRow renamed = std::move(*before);
  renamed.name = std::move(*trimmed);
  // The summary reopens the wiki's index, so its counts are current, and it carries the new name.
  return summarize(std::move(renamed), *root / kIndexDatabaseName);
}

DataResult<std::filesystem::path> unregister_wiki(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto connection = Connection::open(registry_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  auto statement = connection->prepare("DELETE FROM wikis WHERE id=?1 RETURNING root_path");
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  statement->bind(1, wiki_id);
  auto row = statement->step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::wiki_not_found());
  // The path is read from the RETURNING row before `run` takes the statement to its end.
  std::filesystem::path root = statement->column_text(0);
  if (auto done = statement->run(); !done) return std::unexpected(DataError::database(done.error()));
  return root;
}

DataResult<WikiSummary> create_wiki(const std::filesystem::path& registry_path, std::string_view name,
                                    std::string_view language, const std::filesystem::path& storage_folder) {
  auto checked = checked_name(name);
  if (!checked) return std::unexpected(checked.error());
  const std::string trimmed = std::move(*checked);
  // The storage folder must be absolute and exist. It is then canonicalised, so two spellings of
  // one folder produce the same `root_path` text and hit the same UNIQUE key.
  if (!storage_folder.is_absolute() || !files::is_directory(storage_folder)) {
    return std::unexpected(DataError::invalid_storage_folder());
  }
  std::error_code ec;
  const auto canonical_storage = std::filesystem::canonical(storage_folder, ec);
  if (ec) return std::unexpected(DataError::io(ec));
  const std::string folder_name = slug(trimmed);
  if (folder_name.empty()) return std::unexpected(DataError::invalid_name());
  const auto wiki_folder = canonical_storage / folder_name;
  // The folder is prepared before the registry is touched, so a failure there leaves no row
  // behind.
  if (auto prepared = prepare_wiki_folder(wiki_folder, trimmed, language); !prepared) {
    return std::unexpected(prepared.error());
  }
  const std::string root_text = text::path_text(wiki_folder);

  auto connection = Connection::open(registry_path);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  // Creating a wiki again in a folder already registered updates its name and language and keeps
  // its id, rather than adding a second row.
  auto upsert = connection->prepare(
      "INSERT INTO wikis(name, language, root_path) VALUES(?1, ?2, ?3)\n"
      "ON CONFLICT(root_path) DO UPDATE SET name=excluded.name, language=excluded.language");
  if (!upsert) return std::unexpected(DataError::database(upsert.error()));
  upsert->bind(1, std::string_view(trimmed)).bind(2, language).bind(3, std::string_view(root_text));
  if (auto done = upsert->run(); !done) return std::unexpected(DataError::database(done.error()));
  // The id is read back by `root_path` because the upsert may have updated an existing row instead
  // of inserting one.
  auto select = connection->prepare("SELECT id FROM wikis WHERE root_path=?1");
  if (!select) return std::unexpected(DataError::database(select.error()));
  select->bind(1, std::string_view(root_text));
  auto row = select->step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::database("wiki appena registrata non trovata"));
  // The counts are returned as zero without opening the wiki's index.
  return WikiSummary{select->column_int64(0), trimmed, std::string(language), root_text, 0, 0};
}

}  // namespace corvia::database
