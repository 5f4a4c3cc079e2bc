#include "documents/pdf_poppler.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <new>

#include "util/text.hpp"

namespace corvia::documents {
namespace {

// poppler reports every oddity of a damaged file on standard error; the application has
// no log and the command line's output is its own, so those reports are dropped. The
// outcome still reaches the user as this reader's result or message.
void quiet_poppler() {
  static const bool done = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)done;
}

std::string page_text(const poppler::document& document, int index) {
  const std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page) return {};
  // Reading order rather than the physical layout: columns stay whole, which is what the
  // passages cut from the text need. normalize folds the spacing either way.
  const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  const std::string_view bytes(utf8.data(), utf8.size());
  // poppler converts from UTF-16 it does not check; an unpaired surrogate must not reach
  // code that expects valid UTF-8.
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::lossy_utf8(bytes);
}

}  // namespace

std::expected<std::vector<std::string>, PopplerFailure> poppler_page_texts(std::string_view bytes,
                                                                           std::stop_token stop,
                                                                           std::uint64_t text_limit,
                                                                           PageProgress* progress) {
  quiet_poppler();
  auto failure = [](std::string message) { return std::unexpected(PopplerFailure{false, std::move(message)}); };
  // poppler takes the length as an int; the import never reads more than 100 MB.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return failure("PDF troppo grande da leggere");
  try {
    // The bytes are borrowed, not copied: they outlive the document, which dies here.
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return failure("PDF non leggibile");
    if (document->is_locked()) return failure("PDF protetto da password");
    std::vector<std::string> texts;
    std::uint64_t total = 0;
    const int count = document->pages();
    if (progress != nullptr) progress->page_count(static_cast<std::uint64_t>(std::max(count, 0)));
    for (int index = 0; index < count && !stop.stop_requested(); ++index) {
      texts.push_back(page_text(*document, index));
      if (progress != nullptr) progress->page_done(static_cast<std::uint64_t>(index) + 1, false);
      total += texts.back().size();
      if (total > text_limit) return std::unexpected(PopplerFailure{true, {}});
    }
    return texts;
  } catch (const std::bad_alloc&) {
    return failure("memoria insufficiente per leggere il PDF");
  } catch (const std::exception& e) {
    return failure(std::string("PDF non leggibile: ") + e.what());
  }
}

std::optional<PdfOutline> poppler_outline(const std::filesystem::path& path) noexcept {
  quiet_poppler();
  try {
    const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
    if (!document || document->is_locked()) return std::nullopt;
    const int count = document->pages();
    if (count <= 0) return std::nullopt;
    PdfOutline outline{static_cast<std::uint64_t>(count), false};
    outline.first_page_blank = text::trim(page_text(*document, 0)).empty();
    return outline;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace corvia::documents
