#pragma once
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvia::files {

// Writes the whole content to `path`, replacing what was there. The bytes go to a
// temporary file in the same folder first and are renamed over the target, so a crash
// never leaves a half-written file behind: readers see the old content or the new.
[[nodiscard]] std::expected<void, std::error_code> write_whole(const std::filesystem::path& path,
                                                               std::string_view content);

// Reads a whole file.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Status checks that follow symbolic links and treat any failure as "no".
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);
[[nodiscard]] bool is_directory(const std::filesystem::path& path);

}  // namespace corvia::files
