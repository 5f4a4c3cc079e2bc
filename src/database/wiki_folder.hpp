#pragma once
// A wiki's folder: the readable Markdown files and the index database wiki.sqlite3.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "database/data_error.hpp"
#include "database/yaml.hpp"

namespace corvia::database {

inline constexpr std::string_view kIndexDatabaseName = "wiki.sqlite3";
// The index database's `PRAGMA user_version` once initialize_wiki has completed it: 0 for the
// wikis of the first versions, 1 since the stemmed index chunks_stem, 2 since the wiki
// remembers what it imported (the table `sources`, and each document's size and modification
// time in nanoseconds, the sync's quick test), 3 since it remembers the files removed by hand
// (the table `removed_files`).
inline constexpr std::int64_t kWikiSchemaVersion = 3;

// Creates the wiki folder, its four subfolders, index.md when it is missing and the index
// database. Stops at the first failure and keeps what it already made. What it makes is
// the person's alone (folders 0700, files 0600, whatever the umask); a folder or file that
// was already there keeps its mode. The wiki folder's parent must exist.
[[nodiscard]] DataResult<void> prepare_wiki_folder(const std::filesystem::path& wiki_folder,
                                                   std::string_view trimmed_name, std::string_view language);

// Creates whatever tables, triggers and indexes the index database lacks, and brings an
// older index up to kWikiSchemaVersion one version at a time, each step in one write
// transaction: the stemmed index, filled from the passages it holds; then `sources` and the
// documents' two file columns, empty (a wiki made before remembers no source: each document's
// own path stands for its source, see sync/sync.hpp); then `removed_files`, empty. Never alters
// what exists otherwise.
[[nodiscard]] DataResult<void> initialize_wiki(const std::filesystem::path& database_path);
// The same on a connection the caller goes on using (it also switches foreign keys on).
[[nodiscard]] DataResult<void> initialize_wiki(Connection& connection);
// Only the tables, triggers and indexes that need no passage read, for the list of wikis on
// the window's thread: bringing a wiki up to kWikiSchemaVersion indexes every passage again
// (minutes for a million), which is left to the first reader of the wiki on the command
// thread (its history, a question).
[[nodiscard]] DataResult<void> initialize_wiki_tables(Connection& connection);

// The content of a new wiki's index.md.
[[nodiscard]] std::string index_page(std::string_view trimmed_name, std::string_view language);

}  // namespace corvia::database
