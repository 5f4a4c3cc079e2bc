#pragma once
// Cutting a document's pages into passages for the full-text index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.hpp"

namespace corvia::documents {

struct Chunk {
  std::optional<std::uint64_t> page;   // the page it was cut from, when the page has a number
  std::string content;                 // never empty, no White_Space at either end
  std::optional<std::string> section;  // first heading inside the passage, ≤ 120 code points

  bool operator==(const Chunk&) const = default;
};

// Lengths in code points.
inline constexpr std::size_t chunk_window = 1800;
inline constexpr std::size_t chunk_search_start = 1350;
inline constexpr std::size_t chunk_overlap = 220;
inline constexpr std::size_t section_limit = 120;

// Passages of every page in order; a passage never spans two pages. Consecutive passages
// of a page overlap by `chunk_overlap` code points, and each prefers to end after a line
// feed, ".", "!" or "?" found in the last part of its window. Never fails; a document
// that `extract` accepted gives at least one passage.
[[nodiscard]] std::vector<Chunk> chunks(const ExtractedDocument& document);

// The section label of a passage (valid UTF-8): the title of its first Markdown-like
// heading line ("#" first, non-empty once the leading "#"s are gone), cut to
// `section_limit` code points.
[[nodiscard]] std::optional<std::string> find_section(std::string_view passage);

}  // namespace corvia::documents
