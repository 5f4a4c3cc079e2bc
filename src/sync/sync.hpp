#pragma once
// The body of "sync_wiki": the wiki made to match its sources as they are now.
//
// A wiki's sources are the folders and files its imports were given (the table `sources`).
// A document stored before sources were remembered, or under none of them, stands for its own
// source: its own path (a deleted file is removed, the rest of its folder is never imported).
// The sync walks the sources as an import does (no link followed, the same kinds) and then:
//   - a file whose size and modification time are the stored ones is passed over unread;
//   - a file whose size or time differ, or that is new, is imported by the import itself (the
//     hash decides: same bytes, only the stamp is recorded);
//   - a document whose file is gone from a source that is there is removed (its passages, its
//     row, its source note and its cached page words), unless a new file of the walk has its
//     bytes (same hash): then it was moved or renamed, and the stored path, name and note
//     follow it without reading it again (its bytes are hashed, never extracted);
//   - a source that is not there as a whole (an unplugged drive, a share that is down, a folder
//     renamed or replaced), or a folder that is now empty while documents came from it, removes
//     nothing: it is reported «non raggiungibile» and its documents stay.
// The wiki's own folder is never walked or judged, so notes are never imported as documents.
// Chat history is not touched. Progress and report are an import's, with three more statuses.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "database/data_error.hpp"
#include "import/import.hpp"
#include "util/json.hpp"

namespace corvia::sync {

using database::DataResult;

// Why a sync ended before its last step when the person stopped it.
inline constexpr const char* cancelled_message = "aggiornamento interrotto dall'utente";

struct SyncReport {
  // The import's report: items (with the statuses "removed", "moved" and "unreachable" beside
  // the import's), imported, skipped (every file found unchanged, whether by its stamp or by
  // its hash; these have no item), failed, chunks (passages added), notReached, interrupted.
  importer::ImportResult import;
  std::uint64_t removed = 0;
  std::uint64_t moved = 0;
  std::uint64_t unreachable = 0;
};

// {imported, skipped, removed, moved, unreachable, failed, chunks, items, notReached,
// interrupted}: the import's keys with the three counters beside its own.
[[nodiscard]] Json to_json(const SyncReport& report);

// Syncs the wiki `wiki_id`. Runs on a thread of its own at the import's priority and waits
// for it. Waits first for its turn on the wiki behind any import or sync of it that runs
// (importer::wiki_queue). `options` are an import's: `stop` ends it between steps (the report
// so far, interrupted = cancelled_message), `events` hears the same "import-progress" events as
// an import (the steps are the documents removed, the documents moved, then the files read), a
// test's `extractor` sees every file the sync reads.
[[nodiscard]] DataResult<SyncReport> sync_wiki(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                               const importer::ImportOptions& options = {});

// The folders to watch for this wiki's sync (the watch): each remembered folder whole, and the
// folder of each remembered file or of each document under no source (its own entries only).
// Sorted, none inside a folder watched whole, the wiki's own folder left out. Reads only: a wiki
// made before sources were remembered is not changed.
struct WatchedPath {
  std::filesystem::path path;
  bool whole = true;  // with every folder inside it; else the folder's own entries only
  bool operator==(const WatchedPath&) const = default;
};
[[nodiscard]] DataResult<std::vector<WatchedPath>> watched_paths(const std::filesystem::path& registry_path,
                                                                 std::int64_t wiki_id);

}  // namespace corvia::sync
