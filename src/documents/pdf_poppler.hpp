#pragma once
// The built-in PDF text extractor (poppler, in process): the last reader of the PDF chain,
// used only when neither the OCR helper nor pdftotext is installed. The only file of the
// core that touches poppler.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvia::documents {

// One text per page of the PDF held in `bytes`, in page order, each valid UTF-8 (a page
// that poppler cannot give, or that has no text layer, is the empty text). No OCR.
// The error is an Italian message for the user: the bytes are not a PDF poppler can open,
// the document is locked by a password, or it holds more than poppler can load.
// Once `stop` is requested the pages not yet read are not read; the caller decides what
// that means.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> poppler_page_texts(std::string_view bytes,
                                                                                       std::stop_token stop = {});

}  // namespace corvia::documents
