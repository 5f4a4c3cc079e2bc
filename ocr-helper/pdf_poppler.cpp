/*
 * Opens a PDF through poppler, from a file path or from bytes the caller keeps, and gives its page
 * count, each page's text layer, its size as shown and a drawing of it on white. A shared,
 * immutable Source records where the document came from, so reopen loads a separate poppler
 * document from the same path or bytes while each PdfDocument owns its own. Every load goes
 * through load, which first silences poppler's error output and turns a parse failure, an
 * allocation failure or a locked document into error text. render sizes the image with pixel_size
 * before poppler draws, and returns pixels kept alive by a shared owner.
 */
#include "pdf_poppler.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <climits>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>
#include <variant>

namespace corvia::ocr {

namespace {

// poppler reports syntax errors of broken PDFs on standard error; the helper's standard error
// is its answer to the application, so they are dropped.
void quiet_poppler() {
  static std::once_flag once;
  // call_once installs the empty handler once per process, even when several workers load at the
  // same moment; later calls return at once.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::optional<PixelSize> pixel_size(double width_points, double height_points, double scale) {
  const auto side = [&](double points) -> std::optional<std::int64_t> {
    // Each side is cut toward zero before the range check: an A4 box of 595 × 842 points at 2.5
    // gives 1487.5 → 1487 and 2105 pixels, about 3.1 million in all.
    const double scaled = std::trunc(points * scale);
    // 2^63 is the first double past the signed 64-bit range.
    if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0) {
      return std::nullopt;
    }
    // An empty or inverted box (zero or negative side) still yields one pixel, so no side is ever
    // 0.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(scaled));
  };
  const auto w = side(width_points);
  const auto h = side(height_points);
  if (!w || !h) return std::nullopt;
  // Each side must stay at or under INT_MAX / 4 (536870911), so it fits PixelSize's int with room
  // for four times its value.
  if (*w > INT_MAX / 4 || *h > INT_MAX / 4) return std::nullopt;
  // With both sides bounded as above, the 64-bit product cannot overflow; 12000 × 12000 = 144
  // million passes 2^27 = 134217728 and is refused.
  if (static_cast<std::uint64_t>(*w) * static_cast<std::uint64_t>(*h) > max_page_pixels) return std::nullopt;
  return PixelSize{static_cast<int>(*w), static_cast<int>(*h)};
}

// The source is held through a shared pointer to const, so reopen hands every new document the
// same Source.
struct PdfDocument::Source {
  std::variant<std::string, std::string_view> where;  // a path, or bytes kept by the caller
};

namespace {

std::expected<std::unique_ptr<poppler::document>, std::string> load(
    const std::variant<std::string, std::string_view>& where) {
  quiet_poppler();
  std::unique_ptr<poppler::document> document;
  try {
    if (const auto* path = std::get_if<std::string>(&where)) {
      document.reset(poppler::document::load_from_file(*path));
    } else {
      const auto bytes = std::get<std::string_view>(where);
      // load_from_raw_data takes an int length, so a view longer than INT_MAX is refused before
      // the cast.
      if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("PDF troppo grande");
      document.reset(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while parsing becomes an error text instead of an exception leaving
    // the helper.
    return std::unexpected("memoria esaurita");
  }
  if (!document) return std::unexpected("poppler non apre il PDF");
  // A document that asks for a password is not readable here.
  if (document->is_locked()) return std::unexpected("PDF protetto da password");
  return document;
}

}  // namespace

// Reached only from open_file, open_bytes and reopen, each of which passes a document that load
// returned non-null.
PdfDocument::PdfDocument(std::shared_ptr<const Source> source, std::unique_ptr<poppler::document> document)
    : source_(std::move(source)), document_(std::move(document)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::expected<PdfDocument, std::string> PdfDocument::open_file(const std::filesystem::path& path) {
  // The path is copied into the Source, so reopen reads the same file name whatever becomes of the
  // caller's path.
  auto source = std::make_shared<const Source>(Source{path.string()});
  auto document = load(source->where);
  if (!document) return std::unexpected(document.error());
  return PdfDocument(std::move(source), std::move(*document));
}

std::expected<PdfDocument, std::string> PdfDocument::open_bytes(std::string_view bytes) {
  // Only the view is kept: the bytes must outlive this document and every document reopened from
  // it.
  auto source = std::make_shared<const Source>(Source{bytes});
  auto document = load(source->where);
  if (!document) return std::unexpected(document.error());
  return PdfDocument(std::move(source), std::move(*document));
}

std::expected<PdfDocument, std::string> PdfDocument::reopen() const {
  auto document = load(source_->where);
  if (!document) return std::unexpected(document.error());
  return PdfDocument(source_, std::move(*document));
}

int PdfDocument::page_count() const { return document_->pages(); }

std::optional<std::string> PdfDocument::page_text(int index) const {
  try {
    // A null page (an index the document cannot give) is reported as nothing, unlike a page with
    // an empty text layer.
    const std::unique_ptr<poppler::page> page(document_->create_page(index));
    if (!page) return std::nullopt;
    const poppler::byte_array utf8 = page->text().to_utf8();
    return std::string(utf8.begin(), utf8.end());
  } catch (const std::bad_alloc&) {
    // A text layer too large for memory reads as no text; the page then goes to recognition,
    // whose rendering fails for it in the same way if memory is really gone.
    return std::string();
  }
}

std::optional<std::pair<double, double>> PdfDocument::page_size(int index) const {
  const std::unique_ptr<poppler::page> page(document_->create_page(index));
  if (!page) return std::nullopt;
  const poppler::rectf box = page->page_rect(poppler::media_box);
  const auto turned = page->orientation();
  // A quarter-turned page is shown with its sides swapped: a 595 × 842 box on a landscape page
  // reads as 842 × 595.
  if (turned == poppler::page::landscape || turned == poppler::page::seascape) {
    return std::pair{box.height(), box.width()};
  }
  return std::pair{box.width(), box.height()};
}

std::optional<PageImage> PdfDocument::render(int index, double scale) const {
  try {
    const std::unique_ptr<poppler::page> page(document_->create_page(index));
    if (!page) return std::nullopt;
    // The image size comes from the oriented page size, so a turned page is drawn with its shown
    // width and height.
    const auto size = page_size(index);
    if (!size) return std::nullopt;
    const auto pixels = pixel_size(size->first, size->second, scale);
    if (!pixels) return std::nullopt;

    poppler::page_renderer renderer;
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_rgb24);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    // A PDF point is 1/72 inch, so scale 2.5 draws at 180 dots per inch.
    const double dpi = 72.0 * scale;
    auto image = std::make_shared<poppler::image>(
        renderer.render_page(page.get(), dpi, dpi, 0, 0, pixels->width, pixels->height));
    // Anything but the requested RGB format at exactly the computed size is refused, so callers
    // can rely on width, height and layout.
    if (!image->is_valid() || image->format() != poppler::image::format_rgb24 ||
        image->width() != pixels->width || image->height() != pixels->height) {
      return std::nullopt;
    }
    // The pointer points into the image's own buffer; the shared owner in PageImage keeps that
    // buffer alive while the pixels are read.
    const auto* data = reinterpret_cast<const unsigned char*>(std::as_const(*image).const_data());
    return PageImage{.owner = image,
                     .pixels = data,
                     .width = image->width(),
                     .height = image->height(),
                     .bytes_per_line = image->bytes_per_row(),
                     .dots_per_inch = static_cast<int>(std::lround(dpi))};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace corvia::ocr
