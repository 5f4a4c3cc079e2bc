#pragma once
// Turning the paths a user picked (files and folders) into the files an import reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvia::documents {

// Walks the given files and folders and returns the supported regular files among them,
// sorted component by component and without duplicates. Symbolic links are never
// followed (neither to files nor to folders); hidden entries are searched like any
// other; whatever cannot be read or is not supported is left out silently. Paths keep
// the form they were given in (relative stays relative). Never fails.
[[nodiscard]] std::vector<std::filesystem::path> collect_supported_files(
    std::span<const std::filesystem::path> paths);

// A file found by the walk with what its entry said when it was listed: the size and the
// modification time in nanoseconds since 1970 (the sync's quick test, compared with what the
// import stored).
struct FoundFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};
// The same walk, same files in the same order, each with its entry's size and time.
[[nodiscard]] std::vector<FoundFile> collect_supported_files_with_stamps(std::span<const std::filesystem::path> paths);

// What the walk makes of a path it is given: a folder it walks, a supported regular file it
// takes, or nothing (missing, unreadable, a symbolic link, another kind of file).
enum class GivenPath { nothing, folder, file };
[[nodiscard]] GivenPath given_path_kind(const std::filesystem::path& path);

// The part of the file name after its last dot, when something precedes that dot
// («.md» has none, «a.» has the empty one). Absent when there is none or it is not
// valid UTF-8.
[[nodiscard]] std::optional<std::string> file_extension(const std::filesystem::path& path);

// A-Z folded to a-z, every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// True for the kinds the import reads (already lower-cased): text, PDF, workbooks and the
// kinds of the document readers (readers/reader.hpp).
[[nodiscard]] bool is_supported_kind(std::string_view kind);
[[nodiscard]] bool is_text_kind(std::string_view kind);
[[nodiscard]] bool is_spreadsheet_kind(std::string_view kind);
// Every kind is_supported_kind takes, for help texts: text, PDF, workbooks, then the readers'.
[[nodiscard]] std::vector<std::string_view> supported_kinds();

// Orders paths by their components: a root comes before no root, then the names are
// compared byte by byte, and a path whose components are a prefix of another's comes
// first. Repeated separators, "." inside a path and a trailing separator do not count.
// Returns <0, 0 or >0.
[[nodiscard]] int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace corvia::documents
