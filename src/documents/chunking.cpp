#include "documents/chunking.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace corvia::documents {
namespace {

bool is_break(char32_t cp) { return cp == U'\n' || cp == U'.' || cp == U'!' || cp == U'?'; }

void cut_page(const ExtractedPage& page, std::vector<Chunk>& out) {
  // One conversion per page; windows are then plain index ranges.
  const std::u32string text = text::to_code_points(page.text);
  const std::size_t n = text.size();
  std::size_t f = 0;
  while (f < n) {
    std::size_t g = std::min(n, f + chunk_window);
    if (f + chunk_window < n) {
      // The last break character of [f + search start, g − 1].
      for (std::size_t p = g; p-- > f + chunk_search_start;) {
        if (is_break(text[p])) {
          g = p + 1;
          break;
        }
      }
    }
    const std::u32string_view passage = text::trim(std::u32string_view(text).substr(f, g - f));
    if (!passage.empty()) {
      out.push_back({page.page, text::from_code_points(passage), find_section(passage)});
    }
    if (g >= n) break;
    f = std::max(f + 1, g >= chunk_overlap ? g - chunk_overlap : 0);
  }
}

}  // namespace

std::optional<std::string> find_section(std::u32string_view passage) {
  std::size_t start = 0;
  while (start <= passage.size()) {
    std::size_t end = passage.find(U'\n', start);
    if (end == std::u32string_view::npos) end = passage.size();
    std::u32string_view line = passage.substr(start, end - start);
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty() && line.front() == U'#') {
      const std::size_t hashes = line.find_first_not_of(U'#');
      const std::u32string_view title =
          hashes == std::u32string_view::npos ? std::u32string_view{} : text::trim(line.substr(hashes));
      if (!title.empty()) return text::from_code_points(title.substr(0, section_limit));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<Chunk> chunks(const ExtractedDocument& document) {
  std::vector<Chunk> out;
  for (const ExtractedPage& page : document.pages) cut_page(page, out);
  return out;
}

}  // namespace corvia::documents
