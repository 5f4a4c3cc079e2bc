#pragma once
// The documents of a wiki as the person sees them listed: name, kind, pages, passages, when
// they were imported, whether the file is still where it was imported from, and the source
// note written for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/data_error.hpp"
#include "util/json.hpp"

namespace corvia::database {

struct DocumentEntry {
  std::int64_t id = 0;
  std::string name;
  std::string path;                  // the original path, as stored
  std::string kind;                  // the path's extension in lower case, without the dot; empty without one
  std::optional<std::int64_t> pages; // distinct pages among its passages; none when no passage has a page
  std::int64_t passages = 0;
  std::string imported_at;           // as stored (UTC, "YYYY-MM-DD HH:MM:SS")
  bool present = false;              // a regular file (a link followed) is at the path now
  std::string note_path;             // the source note's path, whether or not the note exists
  bool operator==(const DocumentEntry&) const = default;
};

// Every document of the wiki in `wiki_folder`, ordered by name (then id). One stat per
// document for `present`; the counts in one query over the passages. Any SQLite failure is a
// Database error.
[[nodiscard]] DataResult<std::vector<DocumentEntry>> list_documents(const std::filesystem::path& wiki_folder);

// {"documents": [{"id", "name", "path", "kind", "pages", "passages", "importedAt",
// "status": "presente"|"mancante", "notePath"}, ...]}
[[nodiscard]] Json to_json(const std::vector<DocumentEntry>& documents);

}  // namespace corvia::database
