#pragma once
// Workbooks (xls, xlsx, xlsm, xlsb, ods) as text, one page per sheet with content.

#include <expected>
#include <stop_token>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "documents/document_error.hpp"

namespace corvia::documents {

// The format is recognised from the bytes, not from the extension. The list may be empty
// (every sheet empty); `extract` turns that into NoText. Error: SpreadsheetFailed, ExpandsTooMuch
// (the workbook decodes past a bound of documents/expansion_limits.hpp), or
// DocumentError::stopped() once `stop` is requested.
[[nodiscard]] std::expected<std::vector<ExtractedPage>, DocumentError> extract_spreadsheet(
    std::string_view bytes, std::stop_token stop = {});

}  // namespace corvia::documents
