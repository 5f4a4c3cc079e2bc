#include "documents/memory_estimate.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "documents/discovery.hpp"
#include "documents/expansion_limits.hpp"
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
    return size;
  } catch (...) {
    return 0;
  }
}

}  // namespace corvia::documents
