#pragma once
// The built-in PDF text extractor (poppler, in process): the last reader of the PDF chain,
// used only when neither the OCR helper nor pdftotext is installed. The only file of the
// core that touches poppler.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/page_progress.hpp"

namespace corvia::documents {

struct PopplerFailure {
  bool over_limit = false;  // the pages' text passed `text_limit`; `message` is then empty
  std::string message;      // otherwise the Italian reason for the user
};

// One text per page of the PDF held in `bytes`, in page order, each valid UTF-8 (a page
// that poppler cannot give, or that has no text layer, is the empty text). No OCR.
// The error: the bytes are not a PDF poppler can open, the document is locked by a password,
// it holds more than poppler can load, or the text of its pages together passes `text_limit`
// bytes (checked after each page, so at most one page's text past it is ever held).
// Once `stop` is requested the pages not yet read are not read; the caller decides what
// that means. `progress`, when given, is told the page count and each page read.
[[nodiscard]] std::expected<std::vector<std::string>, PopplerFailure> poppler_page_texts(
    std::string_view bytes, std::stop_token stop = {}, std::uint64_t text_limit = UINT64_MAX,
    PageProgress* progress = nullptr);

// The page count of the PDF at `path`, learnt without reading any page, and whether its first
// page has no text layer (a sign of a scan); nothing when poppler cannot open it (missing,
// damaged, locked). Cheap next to reading it: an import learns from it how much work its PDFs
// hold before their readers reach them.
struct PdfOutline {
  std::uint64_t pages = 0;
  bool first_page_blank = false;
};
[[nodiscard]] std::optional<PdfOutline> poppler_outline(const std::filesystem::path& path) noexcept;

}  // namespace corvia::documents
