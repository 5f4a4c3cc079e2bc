/*
 * Stores and reads back the import sources a wiki remembers and the paths removed from it by hand,
 * all through the SQLite wrappers. The two writers follow one pattern: return early on empty
 * input, begin an IMMEDIATE transaction, reset and rebind one prepared statement per item, then
 * commit. Any failed step returns at once, and the Transaction destructor rolls back, so either
 * every item is written or none is. The two readers step a single SELECT until it reports done.
 */
#include "database/sources.hpp"

namespace corvia::database {

// Any kind other than folder is written as "file".
const char* source_kind_name(SourceKind kind) { return kind == SourceKind::folder ? "folder" : "file"; }

DataResult<void> remember_sources(Connection& connection, const std::vector<Source>& sources) {
  // Empty input succeeds without taking the write lock.
  if (sources.empty()) return {};
  auto transaction = Transaction::begin(connection, "IMMEDIATE");
  if (!transaction) return std::unexpected(DataError::database_or_disk(transaction.error()));
  // A path already stored keeps its row and kind. A path repeated within the vector keeps the
  // first occurrence's kind.
  auto insert = connection.prepare("INSERT INTO sources(path, kind) VALUES(?1, ?2) ON CONFLICT(path) DO NOTHING");
  if (!insert) return std::unexpected(DataError::database(insert.error()));
  for (const Source& source : sources) {
    // Clears the previous item's bindings and any recorded bind error before rebinding.
    insert->reset();
    insert->bind(1, std::string_view(source.path)).bind(2, std::string_view(source_kind_name(source.kind)));
    if (auto r = insert->run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  return {};
}

DataResult<std::vector<Source>> remembered_sources(Connection& connection) {
  auto select = connection.prepare("SELECT id, path, kind FROM sources ORDER BY path");
  if (!select) return std::unexpected(DataError::database(select.error()));
  std::vector<Source> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    // column_view is compared before the next step, while its text is still valid. Any kind text
    // but "file" is read as folder.
    out.push_back({select->column_int64(0), select->column_text(1),
                   select->column_view(2) == "file" ? SourceKind::file : SourceKind::folder});
  }
  return out;
}

DataResult<std::unordered_set<std::string>> excluded_paths(Connection& connection) {
  auto select = connection.prepare("SELECT path FROM removed_files");
  if (!select) return std::unexpected(DataError::database(select.error()));
  std::unordered_set<std::string> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    out.insert(select->column_text(0));
  }
  return out;
}

DataResult<void> include_again(Connection& connection, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto transaction = Transaction::begin(connection, "IMMEDIATE");
  if (!transaction) return std::unexpected(DataError::database_or_disk(transaction.error()));
  auto remove = connection.prepare("DELETE FROM removed_files WHERE path=?1");
  if (!remove) return std::unexpected(DataError::database(remove.error()));
  for (const std::string& path : paths) {
    remove->reset();
    remove->bind(1, std::string_view(path));
    // A path that is not in removed_files deletes nothing and is not an error.
    if (auto r = remove->run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  return {};
}

}  // namespace corvia::database
