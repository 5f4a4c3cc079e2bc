#pragma once
// What the helper answers: the pages with text, whether recognition was used, or the reason
// it gave up with the message the application shows after "estrazione PDF non riuscita: ".

#include <cstdint>
#include <string>
#include <vector>

namespace corvia::ocr {

struct ExtractedPage {
  std::int64_t page = 0;  // 1-based
  std::string text;       // folded, never empty
  friend bool operator==(const ExtractedPage&, const ExtractedPage&) = default;
};

struct ExtractionResult {
  std::vector<ExtractedPage> pages;  // page order; pages without text are absent
  bool used_ocr = false;             // some page went through recognition, text or not
};

class ExtractionFailure {
 public:
  enum class Kind { invalid_arguments, unreadable_pdf, rendering_failed, recognition_failed };

  [[nodiscard]] static ExtractionFailure invalid_arguments() { return {Kind::invalid_arguments, 0, {}}; }
  [[nodiscard]] static ExtractionFailure unreadable_pdf() { return {Kind::unreadable_pdf, 0, {}}; }
  [[nodiscard]] static ExtractionFailure rendering_failed(std::int64_t page) {
    return {Kind::rendering_failed, page, {}};
  }
  [[nodiscard]] static ExtractionFailure recognition_failed(std::int64_t page, std::string detail) {
    return {Kind::recognition_failed, page, std::move(detail)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::int64_t page() const { return page_; }
  // "percorso PDF mancante", "PDF non leggibile", "rendering della pagina N non riuscito",
  // "OCR della pagina N non riuscito: " + the recogniser's description.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ExtractionFailure&, const ExtractionFailure&) = default;

 private:
  ExtractionFailure(Kind kind, std::int64_t page, std::string detail)
      : kind_(kind), page_(page), detail_(std::move(detail)) {}
  Kind kind_;
  std::int64_t page_;
  std::string detail_;
};

// The JSON object printed on success (without the line feed): {"pages":[{"page":N,"text":"..."}],
// "usedOCR":B}. Texts must be valid UTF-8 (those of `normalized` are); control characters,
// quotes and backslashes are escaped, everything else is written as is.
[[nodiscard]] std::string to_json(const ExtractionResult& result);

}  // namespace corvia::ocr
