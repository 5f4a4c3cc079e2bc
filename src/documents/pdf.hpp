#pragma once
// The text of a PDF page by page, whichever reader of the chain gets it.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "documents/document_error.hpp"

namespace corvia::documents {

struct PdfExtraction {
  std::vector<ExtractedPage> pages;  // numbered from 1, folded by normalize, never blank
  bool used_ocr = false;
};

// `path` is the absolute path that `extract` received, `bytes` the file's content already
// read. Errors: PdfFailed, ReadFailed or NoText. When `stop` is requested the reader gives
// up promptly (ending any program it started) and returns DocumentError::stopped().
[[nodiscard]] std::expected<PdfExtraction, DocumentError> extract_pdf(const std::filesystem::path& path,
                                                                      std::string_view bytes,
                                                                      std::stop_token stop = {});

}  // namespace corvia::documents
