#pragma once
// What a PDF reader tells while it reads one document, so that an import's progress moves
// while a long manual or a scan is read instead of only when the file is done. Reports come
// from the reading thread or a thread of the reader (the one that listens to the OCR helper),
// one at a time, in the order the reader learnt them; pages may finish out of page order (the
// helper recognises several at once). A reader tells what it can: the helper every page, the
// pdftotext route only its OCR step, the built-in route every page.
//
// Held by shared ownership: an extraction given up on after its time limit may still report
// after the import has moved on, so the receiver must outlive it (and ignore what comes late).

#include <cstdint>

namespace corvia::documents {

// The environment entry that tells the OCR helper which descriptor to write its page reports
// to (ocr-helper/page_reports.hpp has their lines).
inline constexpr const char* helper_progress_variable = "CORVIA_OCR_PROGRESS";

class PageProgress {
 public:
  virtual ~PageProgress() = default;
  // The document has `pages` pages.
  virtual void page_count(std::uint64_t pages) noexcept = 0;
  // Page `page` (1-based) has no text layer: it is to be recognised, which costs far more.
  virtual void needs_ocr(std::uint64_t page) noexcept = 0;
  // Page `page` is done: read from its text layer, or recognised when `recognised`.
  virtual void page_done(std::uint64_t page, bool recognised) noexcept = 0;
};

}  // namespace corvia::documents
