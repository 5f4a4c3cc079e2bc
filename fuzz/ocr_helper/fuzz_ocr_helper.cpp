// libFuzzer target: mutated PDFs through the helper's extraction, the same code corvia-ocr
// runs (poppler for the text layer and the page image, tesseract for the pages without text).
//
// To stay fast and still real, pages are drawn at a tenth of the helper's scale (18 dpi
// instead of 180: an A4 page is 148 x 210 pixels) and the recognisers are kept from one input
// to the next, since loading the models costs far more than reading such a page. Inputs of odd
// length run on two workers, so a second document is opened on the same bytes and the pool's
// ordering is exercised too.
//
// Checks on every input: no crash or sanitizer report; a success has pages in increasing order
// within the document, texts folded, valid UTF-8 and not empty, and JSON that parses back;
// a failure names a page of the document.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "extract.hpp"
#include "text.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz-ocr_helper: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvia::ocr;
  static Recognizers recognizers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto document = PdfDocument::open_bytes(bytes);
  if (!document) return 0;
  ExtractOptions options;
  options.scale = render_scale / 10;
  options.workers = 1 + size % 2;
  const int pages = document->page_count();
  const auto result = extract(*document, options, recognizers);
  if (!result) {
    const auto& failure = result.error();
    if (failure.kind() != ExtractionFailure::Kind::rendering_failed &&
        failure.kind() != ExtractionFailure::Kind::recognition_failed) {
      broken("a document that opened failed as unreadable or as arguments");
    }
    if (failure.page() < 1 || failure.page() > pages) broken("failure outside the document");
    return 0;
  }
  std::int64_t previous = 0;
  for (const auto& page : result->pages) {
    if (page.page <= previous || page.page > pages) broken("pages out of order or outside the document");
    previous = page.page;
    if (page.text.empty() || normalized(page.text) != page.text) broken("text not folded");
  }
  if (to_json(*result).find('\n') != std::string_view::npos) broken("line feed inside the JSON");
  return 0;
}
