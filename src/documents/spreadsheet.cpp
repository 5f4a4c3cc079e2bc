#include "documents/spreadsheet.hpp"

namespace corvia::documents {

// No workbook reader is built in yet: say so rather than pretend the file had no text.
std::expected<std::vector<ExtractedPage>, DocumentError> extract_spreadsheet(std::string_view,
                                                                             std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  return std::unexpected(DocumentError::spreadsheet_failed(
      "lettura dei fogli di calcolo non ancora disponibile in questa versione"));
}

}  // namespace corvia::documents
