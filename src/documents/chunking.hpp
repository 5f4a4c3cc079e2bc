#pragma once
// Cutting a document's pages into passages for the full-text index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "util/readable_text.hpp"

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

// How pages become the text passages are cut from. The default is what the import does;
// the other settings are the earlier behaviour, kept for the benchmark that measures the
// difference (bench-quality contents).
struct ChunkOptions {
  // Passages are cut from text::readable_text_if_changed of each page: no glyphs of fonts
  // without text, no dot leaders. False: from the page as the reader gave it.
  bool readable = true;
  // A contents or index page gives no passage (see is_contents_page). Needs `readable`.
  bool drop_contents_pages = true;
  bool operator==(const ChunkOptions&) const = default;
};

// Whether a page is a table of contents or an index of its own document: at least three
// entries (words ending in a leader, then page numbers), their words at least 60% of the
// page's words, and no entry pointing past `last_page`, the document's last page number (a
// page of a document without page numbers never is one: it has no pages to point at). Its
// entries only point at pages whose own text is indexed — and whose citation gives their
// page — so its passages would compete with the pages that answer, holding the same words.
// A price list («Caffè . . . 1,20») gives no page numbers; one in whole euros over a short
// document points past its last page.
[[nodiscard]] bool is_contents_page(const text::LeaderEntries& entries, std::optional<std::uint64_t> page,
                                    std::optional<std::uint64_t> last_page);

// Passages of every page in order; a passage never spans two pages. Consecutive passages
// of a page overlap by `chunk_overlap` code points, and each prefers to end after a line
// feed, ".", "!" or "?" found in the last part of its window. Passages are cut from the
// page's readable text (util/readable_text.hpp), and a contents or index page gives none;
// a page left with nothing readable gives none either. Never fails; a document that
// `extract` accepted gives at least one passage: when no page gave one, the contents pages
// are cut after all (a document that is only a list of contents is the answer to a question
// about itself), and when even those are empty, the pages as the reader gave them (the
// document stays findable by what it holds, and its note shows what the reader found).
[[nodiscard]] std::vector<Chunk> chunks(const ExtractedDocument& document, const ChunkOptions& options = {});

// The section label of a passage (valid UTF-8): the title of its first Markdown-like
// heading line ("#" first, non-empty once the leading "#"s are gone), cut to
// `section_limit` code points.
[[nodiscard]] std::optional<std::string> find_section(std::string_view passage);

}  // namespace corvia::documents
