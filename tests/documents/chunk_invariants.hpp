#pragma once
// What must hold for the passages of any page, whatever its text. Shared by the
// randomized test and the chunking fuzz target.

#include <optional>
#include <string>
#include <vector>

#include "documents/chunking.hpp"
#include "util/readable_text.hpp"
#include "util/text.hpp"

namespace corvia::testing {

// The first broken rule, or nothing. `page` is the one page the passages were cut from.
inline std::optional<std::string> broken_chunk_rule(const documents::ExtractedPage& page,
                                                    const std::vector<documents::Chunk>& passages) {
  const std::u32string page_text = text::to_code_points(page.text);
  const std::u32string_view visible = text::trim(std::u32string_view(page_text));
  if (!visible.empty() && passages.empty()) return "a page with text gave no passage";
  if (visible.empty() && !passages.empty()) return "a blank page gave a passage";
  // Passages come from the page's readable text; a document whose only page has nothing
  // readable is cut from the page as it was read.
  const std::string decoded = text::from_code_points(page_text);
  const std::string readable = text::readable_text_if_changed(decoded).value_or(decoded);
  const std::string utf8_page = text::trim(readable).empty() ? decoded : readable;
  for (const auto& passage : passages) {
    if (passage.page != page.page) return "page number not copied";
    if (passage.content.empty()) return "empty passage";
    if (!text::is_valid_utf8(passage.content)) return "passage not valid UTF-8";
    if (text::trim(passage.content) != passage.content) return "passage not trimmed";
    if (text::code_point_count(passage.content) > documents::chunk_window) return "passage longer than the window";
    if (utf8_page.find(passage.content) == std::string::npos) return "passage not taken from its page";
    if (passage.section) {
      if (passage.section->empty()) return "empty section";
      if (text::code_point_count(*passage.section) > documents::section_limit) return "section too long";
      if (passage.content.find(*passage.section) == std::string::npos) return "section not inside its passage";
    }
  }
  return std::nullopt;
}

}  // namespace corvia::testing
