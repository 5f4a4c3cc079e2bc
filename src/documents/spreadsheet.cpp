/*
 * Turns the workbook reader's sheet texts into extracted pages and maps its error kinds onto
 * DocumentError: Stopped to stopped, OverLimit to expands_too_much, and every other kind to
 * spreadsheet_failed with the reader's message.
 */
#include "documents/spreadsheet.hpp"

#include <utility>

#include "documents/spreadsheet/pages.hpp"

namespace corvia::documents {

std::expected<std::vector<ExtractedPage>, DocumentError> extract_spreadsheet(std::string_view bytes,
                                                                             std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  auto pages = spreadsheet::workbook_pages(bytes, stop);
  if (!pages) {
    if (pages.error().kind == spreadsheet::ReadError::Kind::Stopped) return std::unexpected(DocumentError::stopped());
    if (pages.error().kind == spreadsheet::ReadError::Kind::OverLimit) {
      return std::unexpected(DocumentError::expands_too_much(std::move(pages.error().message)));
    }
    return std::unexpected(DocumentError::spreadsheet_failed(std::move(pages.error().message)));
  }
  std::vector<ExtractedPage> out;
  out.reserve(pages->size());
  // Each sheet's text is moved into a page that has no page number.
  for (auto& text : *pages) out.push_back({std::nullopt, std::move(text)});
  return out;
}

}  // namespace corvia::documents
