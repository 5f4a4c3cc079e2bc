#include "documents/chunking.hpp"

#include "documents/extract.hpp"
#include "util/text.hpp"

namespace corvia::documents {
namespace {

// Pages are walked as UTF-8, counting code points as they go: turning a page into an array
// of code points first would take four bytes for each of them, 400 MB for a 100 MB file.
// Every break character is ASCII, and in UTF-8 an ASCII byte is always a whole character,
// so breaks are found by looking at bytes.
bool is_break(char c) { return c == '\n' || c == '.' || c == '!' || c == '?'; }

bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The length of the sequence that the lead byte `c` of valid UTF-8 starts.
std::size_t sequence_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Bytes of White_Space at the start of valid UTF-8.
std::size_t leading_white_space(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t length = sequence_length(utf8[i]);
    const char32_t cp =
        length == 1 ? static_cast<unsigned char>(utf8[i]) : text::to_code_points(utf8.substr(i, length))[0];
    if (!text::is_white_space(cp)) break;
    i += length;
  }
  return i;
}

// The next window starts `chunk_overlap` code points before the end of a window that did
// not reach the end of the page; such a window is always longer than that.
static_assert(chunk_search_start >= chunk_overlap);

// `utf8` must be valid.
// `page_section` is the page's own section, given to a passage with no heading inside it.
void cut_page(std::optional<std::uint64_t> page, const std::optional<std::string>& page_section,
              std::string_view utf8, std::vector<Chunk>& out) {
  const std::size_t n = utf8.size();
  std::size_t f = 0;  // byte offset of the window's first code point
  while (f < n) {
    // Walk at most one window of code points: `search` is where the search range begins,
    // `g` where the window ends. The page ends inside the window when `g` reaches `n`.
    std::size_t g = f, search = n, count = 0;
    for (; g < n; ++g) {
      if (!is_lead_byte(utf8[g])) continue;
      if (count == chunk_search_start) search = g;
      if (count == chunk_window) break;
      ++count;
    }
    const bool last = g == n;
    if (!last) {
      for (std::size_t p = g; p-- > search;) {
        if (is_break(utf8[p])) {
          g = p + 1;
          break;
        }
      }
    }
    std::string passage = text::trim(utf8.substr(f, g - f));
    if (!passage.empty()) {
      auto section = find_section(passage);
      if (!section && page_section) section = page_section;
      out.push_back({page, std::move(passage), std::move(section)});
    }
    if (last) break;
    f = g;
    for (std::size_t back = 0; back < chunk_overlap;) {
      if (is_lead_byte(utf8[--f])) ++back;
    }
  }
}

// The page's section as a passage's label: one line (a slide's title may hold line breaks),
// cut to `section_limit` code points, and absent when nothing is left of it. A reader's section
// is not trusted to be valid UTF-8.
std::optional<std::string> page_section(const ExtractedPage& page) {
  if (!page.section) return std::nullopt;
  const std::string title =
      normalize(text::is_valid_utf8(*page.section) ? *page.section : text::lossy_utf8(*page.section));
  if (title.empty()) return std::nullopt;
  return text::take_code_points(title, section_limit);
}

}  // namespace

std::optional<std::string> find_section(std::string_view passage) {
  std::size_t start = 0;
  while (start <= passage.size()) {
    std::size_t end = passage.find('\n', start);
    if (end == std::string_view::npos) end = passage.size();
    std::string_view line = passage.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a line whose first visible character is "#" is copied and looked at closely.
    const std::size_t first = leading_white_space(line);
    if (first < line.size() && line[first] == '#') {
      const std::string trimmed = text::trim(line);
      const std::size_t hashes = trimmed.find_first_not_of('#');
      if (hashes != std::string::npos) {
        const std::string title = text::trim(std::string_view(trimmed).substr(hashes));
        if (!title.empty()) return text::take_code_points(title, section_limit);
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool is_contents_page(const text::LeaderEntries& entries, std::optional<std::uint64_t> page,
                      std::optional<std::uint64_t> last_page) {
  return page && last_page && entries.entries >= 3 && entries.entry_words * 10 >= entries.words * 6 &&
         entries.largest_reference <= *last_page;
}

std::vector<Chunk> chunks(const ExtractedDocument& document, const ChunkOptions& options) {
  std::optional<std::uint64_t> last_page;
  for (const ExtractedPage& page : document.pages) {
    if (page.page && (!last_page || *page.page > *last_page)) last_page = page.page;
  }
  enum class Pass { readable, with_contents, as_read };
  const auto cut_all = [&](Pass pass) {
    std::vector<Chunk> out;
    for (const ExtractedPage& page : document.pages) {
      const auto section = page_section(page);
      // Each invalid sequence counts as one U+FFFD, as in any decoding of the page.
      std::string decoded;
      std::string_view utf8 = page.text;
      if (!text::is_valid_utf8(utf8)) {
        decoded = text::lossy_utf8(utf8);
        utf8 = decoded;
      }
      if (pass == Pass::as_read) {
        cut_page(page.page, section, utf8, out);
        continue;
      }
      text::LeaderEntries entries;
      const auto readable = text::readable_text_if_changed(utf8, &entries);
      if (pass == Pass::readable && options.drop_contents_pages && is_contents_page(entries, page.page, last_page)) {
        continue;
      }
      cut_page(page.page, section, readable ? std::string_view(*readable) : utf8, out);
    }
    return out;
  };
  if (!options.readable) return cut_all(Pass::as_read);
  auto out = cut_all(Pass::readable);
  if (out.empty() && options.drop_contents_pages) out = cut_all(Pass::with_contents);
  if (out.empty()) out = cut_all(Pass::as_read);
  return out;
}

}  // namespace corvia::documents
