/*
 * Opens a PDF through poppler and answers three questions about it: how many pages it has, the
 * shown size and text-layer word boxes of one page, and that page drawn as RGB pixels. Each public
 * function opens the document itself through open, which silences poppler's error output once per
 * process and refuses unreadable or locked files. The two page functions then go through
 * open_page, which checks the 1-based page number and turns it into poppler's 0-based index.
 * shown_size gives the rotated crop-box size that the word boxes are divided by and the drawing is
 * scaled from, so boxes and pixels line up. An allocation failure becomes an Italian error string
 * instead of an exception.
 */
#include "preview/pdf_page.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "util/text.hpp"

namespace corvia::preview {
namespace {

// poppler reports every oddity of a damaged file on standard error, which is not the user's
// channel; the outcome still reaches the user as this file's result.
void quiet_poppler() {
  // call_once installs the handler a single time even when several pool threads open documents at
  // the same moment; the installed handler ignores both the message and the closure pointer.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::expected<std::unique_ptr<poppler::document>, std::string> open(const std::filesystem::path& path) {
  quiet_poppler();
  // load_from_file hands back an owning raw pointer, or null on failure; wrapping it at once ties
  // the document's lifetime to this scope and to the callers' scopes.
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) return std::unexpected(std::string("il PDF non si può aprire"));
  // A locked document loads but its pages cannot be read, so it is refused here, before any page
  // is opened.
  if (document->is_locked()) return std::unexpected(std::string("il PDF è protetto da password"));
  return document;
}

std::expected<std::unique_ptr<poppler::page>, std::string> open_page(const poppler::document& document, int page) {
  const int count = document.pages();
  // Pages are counted from 1 here: with a count of 5, pages 0 and 6 are refused and page 5 becomes
  // index 4 below.
  if (page < 1 || page > count) {
    return std::unexpected("la pagina " + std::to_string(page) + " non esiste (il PDF ne ha " + std::to_string(count) +
                           ")");
  }
  std::unique_ptr<poppler::page> out(document.create_page(page - 1));
  if (!out) return std::unexpected("la pagina " + std::to_string(page) + " non si può leggere");
  return out;
}

// The crop box as shown: a page turned by a quarter has its sides swapped.
std::pair<double, double> shown_size(const poppler::page& page) {
  const poppler::rectf box = page.page_rect(poppler::crop_box);
  const auto turned = page.orientation();
  // landscape and seascape are the quarter turns; an upside-down page keeps its width and height.
  if (turned == poppler::page::landscape || turned == poppler::page::seascape) return {box.height(), box.width()};
  return {box.width(), box.height()};
}

// Keeps a box coordinate inside the page. A NaN or infinite ratio becomes 0, because std::clamp
// would pass a NaN through unchanged.
double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

}  // namespace

std::expected<int, std::string> pdf_page_count(const std::filesystem::path& path) {
  try {
    auto document = open(path);
    if (!document) return std::unexpected(document.error());
    return (*document)->pages();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memoria insufficiente per aprire il PDF"));
  }
}

std::expected<PdfPageInfo, std::string> read_pdf_page(const std::filesystem::path& path, int page) {
  try {
    auto document = open(path);
    if (!document) return std::unexpected(document.error());
    auto shown = open_page(**document, page);
    if (!shown) return std::unexpected(shown.error());
    PdfPageInfo info;
    info.page_count = (*document)->pages();
    std::tie(info.width, info.height) = shown_size(**shown);
    // The negated comparisons also refuse NaN sizes, which a plain <= 0 test would let through;
    // the word boxes below are divided by these sizes.
    if (!(info.width > 0) || !(info.height > 0)) return std::unexpected(std::string("la pagina non ha dimensioni"));
    // text_list lays the page out as it is drawn (crop box, the page's own rotation, 72 dpi,
    // origin top left), so its boxes divide by the shown size.
    for (const poppler::text_box& box : (*shown)->text_list()) {
      const poppler::byte_array utf8 = box.text().to_utf8();
      std::string word(utf8.begin(), utf8.end());
      // A word with invalid UTF-8 is replaced rather than dropped, so it keeps its place in
      // reading order.
      if (!text::is_valid_utf8(word)) word = text::lossy_utf8(word);
      const poppler::rectf r = box.bbox();
      // Each coordinate is clamped on its own, so a box that straddles an edge keeps only its
      // inside part. On a 600-point-wide page, a box from x 580 to 640 becomes 0.967 to 1.0.
      const Box shown{clamp01(r.left() / info.width), clamp01(r.top() / info.height), clamp01(r.right() / info.width),
                      clamp01(r.bottom() / info.height)};
      // A word the crop box leaves out, or cuts to less than half, is not on the page shown
      // (a glyph's box is wider than its ink: a sliver of it inside the edge is blank).
      const double full_w = (r.right() - r.left()) / info.width;
      // full_w and full_h are the unclamped extents that the clamped box is measured against.
      const double full_h = (r.bottom() - r.top()) / info.height;
      // Nothing is left after clamping: the word lies wholly outside the crop box, or its box is
      // empty or inverted.
      if (shown.x1 <= shown.x0 || shown.y1 <= shown.y0) continue;
      // A word 40 points wide with 15 points inside the edge keeps 15/W of a full 40/W, under
      // half, so it is dropped; with 25 points inside it is kept.
      if (shown.x1 - shown.x0 < full_w / 2 || shown.y1 - shown.y0 < full_h / 2) continue;
      info.words.push_back({std::move(word), shown});
    }
    return info;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memoria insufficiente per leggere la pagina"));
  }
}

std::expected<RgbImage, std::string> render_pdf_page(const std::filesystem::path& path, int page, double scale) {
  try {
    auto document = open(path);
    if (!document) return std::unexpected(document.error());
    auto shown = open_page(**document, page);
    if (!shown) return std::unexpected(shown.error());
    const auto [width, height] = shown_size(**shown);
    // Each side is rounded and kept at least 1 pixel. A 595×842 point page at scale 1.5 gives
    // 893×1263.
    const double w = std::max(1.0, std::round(width * scale));
    const double h = std::max(1.0, std::round(height * scale));
    // The product is taken in double so that a huge crop box cannot overflow before the
    // comparison. Non-finite sides, from an infinite size or scale, are refused as well.
    if (!std::isfinite(w) || !std::isfinite(h) || w * h > static_cast<double>(kMaxPagePixels)) {
      return std::unexpected(std::string("la pagina è troppo grande per essere disegnata"));
    }
    poppler::page_renderer renderer;
    // Opaque white, so the rows copied below have no transparent areas.
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_rgb24);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    // A point is 1/72 inch, so scale pixels per point is 72×scale dots per inch.
    const double dpi = 72.0 * scale;
    // The region asked for starts at 0,0 and has the size computed above, so the image is exactly
    // w by h.
    const poppler::image drawn =
        renderer.render_page(shown->get(), dpi, dpi, 0, 0, static_cast<int>(w), static_cast<int>(h));
    // These checks guard the copy below, which assumes three bytes per pixel and exactly w by h
    // pixels.
    if (!drawn.is_valid() || drawn.format() != poppler::image::format_rgb24 || drawn.width() != static_cast<int>(w) ||
        drawn.height() != static_cast<int>(h)) {
      return std::unexpected(std::string("la pagina non si può disegnare"));
    }
    RgbImage image;
    image.width = drawn.width();
    image.height = drawn.height();
    // The output rows are packed with no padding. poppler's rows advance by bytes_per_row, hence
    // the row-by-row copy of image.stride bytes each.
    image.stride = static_cast<std::size_t>(image.width) * 3;
    image.pixels.resize(image.stride * static_cast<std::size_t>(image.height));
    const char* rows = drawn.const_data();
    for (int y = 0; y < image.height; ++y) {
      std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.stride,
                  rows + static_cast<std::size_t>(y) * static_cast<std::size_t>(drawn.bytes_per_row()), image.stride);
    }
    return image;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memoria insufficiente per disegnare la pagina"));
  }
}

}  // namespace corvia::preview
