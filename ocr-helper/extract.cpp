#include "extract.hpp"

#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "ordered_pool.hpp"
#include "reading_order.hpp"
#include "text.hpp"
#include "worker_budget.hpp"

namespace corvia::ocr {

namespace {

std::optional<std::uint64_t> available_memory() {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  const std::string meminfo{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return mem_available(meminfo);
}

// A page's place in the answer: its text layer, or the recogniser's text once it has run.
struct PageSlot {
  int index = 0;
  std::string text;
};

}  // namespace

std::expected<ExtractionResult, ExtractionFailure> extract(const PdfDocument& document, const ExtractOptions& options,
                                                         Recognizers& recognizers) {
  // Text layers first, on this thread: they cost little, and knowing which pages need images
  // sizes the pool. A page without a usable layer only fails through its image, so reading the
  // layers of later pages first changes no answer.
  std::vector<PageSlot> slots;
  std::vector<std::size_t> to_recognize;  // positions in `slots`
  std::uint64_t largest_pixels = 0;
  const int count = document.page_count();
  PageReports* const reports = options.reports;
  if (reports != nullptr) reports->pages(count);
  for (int index = 0; index < count; ++index) {
    auto text = document.page_text(index);
    if (!text) {
      // The document cannot give this page: nothing more will be done with it.
      if (reports != nullptr) reports->text_page(std::int64_t{index} + 1);
      continue;
    }
    slots.push_back(PageSlot{index, normalized(*text)});
    if (!slots.back().text.empty()) {
      if (reports != nullptr) reports->text_page(std::int64_t{index} + 1);
      continue;
    }
    if (reports != nullptr) reports->scan_page(std::int64_t{index} + 1);
    to_recognize.push_back(slots.size() - 1);
    if (const auto size = document.page_size(index)) {
      if (const auto pixels = pixel_size(size->first, size->second, options.scale)) {
        largest_pixels = std::max<std::uint64_t>(largest_pixels, std::uint64_t(pixels->width) * pixels->height);
      }
    }
  }

  ExtractionResult result;
  if (!to_recognize.empty()) {
    result.used_ocr = true;
    load_engine();  // here, on this thread, before any worker runs
    const std::size_t workers =
        options.workers.value_or(worker_count(std::thread::hardware_concurrency(), to_recognize.size(),
                                              available_memory(), largest_pixels, options.memory_share));
    if (recognizers.per_worker.size() < workers) recognizers.per_worker.resize(workers);
    // Worker 0 is this thread and reads with `document`; the others open their own.
    std::vector<std::optional<std::expected<PdfDocument, std::string>>> documents(workers);

    const auto page_job = [&](std::size_t worker, std::size_t k) -> std::expected<std::string, ExtractionFailure> {
      const PageSlot& slot = slots[to_recognize[k]];
      const std::int64_t page_number = std::int64_t{slot.index} + 1;
      const PdfDocument* own = &document;
      if (worker != 0) {
        auto& opened = documents[worker];
        if (!opened) opened = document.reopen();
        if (!*opened) return std::unexpected(ExtractionFailure::rendering_failed(page_number));
        own = &**opened;
      }
      auto image = own->render(slot.index, options.scale);
      if (!image) return std::unexpected(ExtractionFailure::rendering_failed(page_number));
      auto& recognizer = recognizers.per_worker[worker];
      if (!recognizer) {
        auto made = Recognizer::create();
        if (!made) return std::unexpected(ExtractionFailure::recognition_failed(page_number, made.error()));
        recognizer = std::move(*made);
      }
      auto lines = recognizer->recognize(std::move(*image));
      if (!lines) return std::unexpected(ExtractionFailure::recognition_failed(page_number, lines.error()));
      return reading_text(std::move(*lines));
    };
    // A worker thread must not throw: memory running out while a page's text is put together
    // fails that page's recognition instead of ending the program.
    const auto job = [&](std::size_t worker, std::size_t k) -> std::expected<std::string, ExtractionFailure> {
      try {
        auto text = page_job(worker, k);
        if (text && reports != nullptr) reports->recognised_page(std::int64_t{slots[to_recognize[k]].index} + 1);
        return text;
      } catch (const std::bad_alloc&) {
        return std::unexpected(
            ExtractionFailure::recognition_failed(std::int64_t{slots[to_recognize[k]].index} + 1, "memoria esaurita"));
      }
    };
    auto texts = run_in_order(to_recognize.size(), workers, job, options.tokens);
    if (!texts) return std::unexpected(std::move(texts.error()));
    for (std::size_t k = 0; k < to_recognize.size(); ++k) slots[to_recognize[k]].text = std::move((*texts)[k]);
  }

  for (auto& slot : slots) {
    if (!slot.text.empty()) result.pages.push_back(ExtractedPage{std::int64_t{slot.index} + 1, std::move(slot.text)});
  }
  return result;
}

std::expected<ExtractionResult, ExtractionFailure> extract(const std::filesystem::path& path,
                                                         const ExtractOptions& options) {
  auto document = PdfDocument::open_file(path);
  if (!document) return std::unexpected(ExtractionFailure::unreadable_pdf());
  Recognizers recognizers;
  return extract(*document, options, recognizers);
}

}  // namespace corvia::ocr
