#pragma once
// Text helpers shared by every module: UTF-8 decoding with replacement, code-point
// counting and Unicode White_Space trimming. Lengths that users see (names, passages,
// excerpts) count code points, never bytes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvia::text {

// Bytes read as UTF-8, every invalid sequence replaced by U+FFFD (maximal subparts,
// the same result as Rust's from_utf8_lossy or WHATWG decoding).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// A path's bytes as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The last component of a path when it exists and is valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8_file_name(const std::filesystem::path& path);

// Valid UTF-8 in, code points out (and back). Input must be valid UTF-8.
[[nodiscard]] std::u32string to_code_points(std::string_view utf8);
[[nodiscard]] std::string from_code_points(std::u32string_view code_points);
void append_code_point(std::string& out, char32_t code_point);

[[nodiscard]] std::size_t code_point_count(std::string_view utf8);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

// Removes White_Space characters from both ends. Input must be valid UTF-8.
[[nodiscard]] std::string trim(std::string_view utf8);
[[nodiscard]] std::u32string_view trim(std::u32string_view code_points);

// The first `limit` code points of a valid UTF-8 text (all of it when shorter).
[[nodiscard]] std::string take_code_points(std::string_view utf8, std::size_t limit);

}  // namespace corvia::text
