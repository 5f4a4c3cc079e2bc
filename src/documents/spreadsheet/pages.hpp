#pragma once
// A workbook as text, one page per sheet with content: the line "# Foglio: " + name, then one
// line per row that counts, its cells over the sheet's used columns joined by " | ".

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/spreadsheet/limits.hpp"
#include "documents/spreadsheet/workbook.hpp"

namespace corvia::spreadsheet {

// The pages of every sheet with at least one row that counts, in workbook order.
// Error: Damaged with the reader's message ("Cannot detect file format" when no reader knows the
// bytes), Stopped, or OverLimit when the file expands past one of `limits` (its message names
// the bound). `limits.text_bytes` bounds the text of all pages together: a small file can
// declare a sheet whose text would not fit in memory (an ods cell repeated a billion times, two
// cells 16,000 columns apart on every row), and such a file fails instead.
inline constexpr std::size_t default_text_limit = documents::limits::max_text_bytes;
std::expected<std::vector<std::string>, ReadError> workbook_pages(std::string_view bytes,
                                                                  const std::stop_token& stop = {},
                                                                  const Limits& limits = {});
// The same with only the text bound changed.
inline std::expected<std::vector<std::string>, ReadError> workbook_pages(std::string_view bytes,
                                                                         const std::stop_token& stop,
                                                                         std::size_t text_limit) {
  Limits limits;
  limits.text_bytes = text_limit;
  return workbook_pages(bytes, stop, limits);
}

}  // namespace corvia::spreadsheet
