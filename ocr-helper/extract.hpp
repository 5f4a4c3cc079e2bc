#pragma once
// `extract`: the text of every page of a PDF, from its text layer where that holds anything
// but white space, otherwise recognised from an image of the page.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "extraction_types.hpp"
#include "ocr_tesseract.hpp"
#include "page_reports.hpp"
#include "pdf_poppler.hpp"
#include "token_channel.hpp"

namespace corvia::ocr {

struct ExtractOptions {
  // Pixels per point of the page images (the fuzzer draws smaller pages to stay fast).
  double scale = render_scale;
  // Recognition workers; nothing: as many as processors and memory afford (worker_budget).
  std::optional<std::size_t> workers;
  // The application's thread budget, when it passed one: workers past the first run a page
  // only while holding one of its tokens.
  TokenChannel* tokens = nullptr;
  // The application's OCR memory share for this run, when it gave one (worker_budget).
  std::optional<std::uint64_t> memory_share;
  // Where page reports go while the document is read, when the application asked for them.
  PageReports* reports = nullptr;
};

// Recognisers kept from one run to the next (one per worker, made on first need): a program
// that extracts once lets them go with the run; the fuzzer keeps them, since loading the
// models costs far more than recognising a small page.
struct Recognizers {
  std::vector<std::optional<Recognizer>> per_worker;
};

// Pages in order with their text; used_ocr when some page had an empty text layer. Failures:
// rendering_failed or recognition_failed for the first page in page order that failed (a page
// whose image cannot be made, whose recogniser cannot be loaded or fails). A page the document
// cannot give is skipped; a page without any text is left out.
[[nodiscard]] std::expected<ExtractionResult, ExtractionFailure> extract(const PdfDocument& document,
                                                                       const ExtractOptions& options,
                                                                       Recognizers& recognizers);

// The same on a file: unreadable_pdf when it is missing, unreadable or not a PDF.
[[nodiscard]] std::expected<ExtractionResult, ExtractionFailure> extract(const std::filesystem::path& path,
                                                                       const ExtractOptions& options);

}  // namespace corvia::ocr
