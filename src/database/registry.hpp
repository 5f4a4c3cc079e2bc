#pragma once
// The registry of wikis: registry.sqlite3 in the application data folder, one row per
// wiki naming its folder. Every operation opens its own connections and closes them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/data_error.hpp"
#include "util/json.hpp"

namespace corvia::database {

struct WikiSummary {
  std::int64_t id = 0;
  std::string name;
  std::string language;
  std::string root_path;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
};

[[nodiscard]] Json to_json(const WikiSummary& wiki);

[[nodiscard]] DataResult<void> initialize_registry(const std::filesystem::path& registry_path);
[[nodiscard]] DataResult<std::vector<WikiSummary>> list_wikis(const std::filesystem::path& registry_path);
[[nodiscard]] DataResult<std::optional<WikiSummary>> latest_wiki(const std::filesystem::path& registry_path);
[[nodiscard]] DataResult<WikiSummary> create_wiki(const std::filesystem::path& registry_path, std::string_view name,
                                                  std::string_view language,
                                                  const std::filesystem::path& storage_folder);
// The folder of a registered wiki; WikiNotFound when the row or the folder is missing.
[[nodiscard]] DataResult<std::filesystem::path> wiki_root(const std::filesystem::path& registry_path,
                                                          std::int64_t wiki_id);

// The name of a registered wiki; WikiNotFound when there is no such row.
[[nodiscard]] DataResult<std::string> wiki_name(const std::filesystem::path& registry_path, std::int64_t wiki_id);

// Gives a registered wiki another name, checked as create_wiki checks it (trimmed, 1 to 80
// characters, at least one letter or digit). The folder keeps its name; index.md takes the
// new one when it is still the page the wiki was made with (a page the person edited stays
// as it is). WikiNotFound when the row or the folder is missing. The wiki as list_wikis
// gives it.
[[nodiscard]] DataResult<WikiSummary> rename_wiki(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                                  std::string_view name);

// Takes a wiki's row out of the registry and returns the folder it named (which may no longer
// exist); nothing on disk is touched. WikiNotFound when there is no such row.
[[nodiscard]] DataResult<std::filesystem::path> unregister_wiki(const std::filesystem::path& registry_path,
                                                                std::int64_t wiki_id);

// Wiki name to folder name: lower-cased, runs of non-alphanumerics folded to one "-",
// no leading or trailing "-". May be empty.
[[nodiscard]] std::string slug(std::string_view name);

}  // namespace corvia::database
