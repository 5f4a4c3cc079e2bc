#pragma once
// What a wiki remembers of its imports: the table `sources`, one row per folder or file an
// import was given, by its canonical path. The sync walks these again (sync/sync.hpp).

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/data_error.hpp"
#include "database/sqlite.hpp"

namespace corvia::database {

enum class SourceKind { folder, file };

struct Source {
  std::int64_t id = 0;
  std::string path;  // canonical, as the import made it
  SourceKind kind = SourceKind::folder;
  bool operator==(const Source&) const = default;
};

[[nodiscard]] const char* source_kind_name(SourceKind kind);

// Adds the sources in one transaction; a path remembered already keeps its row (and its kind:
// a path that was a folder and is now a file is the sync's business, not the import's). The
// connection's wiki must be at kWikiSchemaVersion.
[[nodiscard]] DataResult<void> remember_sources(Connection& connection, const std::vector<Source>& sources);

// Every remembered source, by path.
[[nodiscard]] DataResult<std::vector<Source>> remembered_sources(Connection& connection);

// The files removed from the wiki by hand (`removed_files`, by stored path): a sync, and the walk of
// a folder imported again, pass over them; importing one of them by itself takes it back
// (include_again). remove_document adds to them.
[[nodiscard]] DataResult<std::unordered_set<std::string>> excluded_paths(Connection& connection);
[[nodiscard]] DataResult<void> include_again(Connection& connection, const std::vector<std::string>& paths);

}  // namespace corvia::database
