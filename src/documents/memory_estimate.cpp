#include "documents/memory_estimate.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "documents/discovery.hpp"
#include "documents/expansion_limits.hpp"
#include "documents/readers/html.hpp"
#include "documents/spreadsheet/estimate.hpp"

namespace corvia::documents {

std::uint64_t estimated_reader_memory(const std::filesystem::path& path) noexcept {
  try {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string kind = ascii_lower(file_extension(path).value_or(""));
    if (is_spreadsheet_kind(kind)) {
      // A workbook is recognised by its content: a name that lies gives no container, and the
      // reader will refuse the bytes without building anything from them.
      return size + spreadsheet::workbook_memory_estimate(path).value_or(0);
    }
    if (kind == "docx" || kind == "docm" || kind == "dotx" || kind == "odt" || kind == "ott" || kind == "pptx" ||
        kind == "odp") {
      // An office document is a zip like a workbook, and its reader streams the same parts: what
      // it holds is the text it gathers, never more than those parts inflate to (the workbook
      // estimate, from the zip's directory) nor than the text bound.
      return size + std::min(spreadsheet::workbook_memory_estimate(path).value_or(0), limits::max_text_bytes);
    }
    if (kind == "pdf") {
      // What a PDF holds cannot be told without decoding its streams. Its text comes back as the
      // reader's output and then as pages: a PDF of text gives about its own size in text (its
      // compressed content streams carry positions and fonts besides the characters; pictures
      // give none), a scan almost nothing. So as much again as its size, and never more than the
      // text bound, where the chain stops a PDF whose text inflates further.
      return size + std::min(size, limits::max_text_bytes);
    }
    // Gumbo's tree of a web page is 10 to 15 times the page, 20 for a page of nothing but short
    // tags; a page up to HtmlSlicing's threshold is parsed whole, a larger one a slice at a time,
    // each slice's tree gone before the next (readers/html.cpp). So one tree of at most that
    // many bytes of page. (A large page with nowhere to cut, all one table, is parsed whole and
    // takes more; real pages have blocks at the top.)
    const std::uint64_t html_tree = 16 * std::min<std::uint64_t>(size, readers::HtmlSlicing{}.above);
    if (kind == "html" || kind == "htm" || kind == "xhtml" || kind == "eml" || kind == "mbox") {
      // Besides the tree: the text, never more than the page (in another charset, its UTF-8
      // copy), or than a message's bodies decoded (no more than their encoded size; attachments
      // are not decoded). A mail's HTML-only body goes through the web pages' reader.
      return size + std::min(size, limits::max_text_bytes) + html_tree;
    }
    if (kind == "epub") {
      // Chapters are read one at a time: the text of all of them (a book's XHTML deflates three
      // to four times and is mostly text), and the tree of one chapter or of one slice of it.
      return size + std::min(size * 4, limits::max_text_bytes) + 16 * std::uint64_t{readers::HtmlSlicing{}.above};
    }
    return size;
  } catch (...) {
    return 0;
  }
}

}  // namespace corvia::documents
