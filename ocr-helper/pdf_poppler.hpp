#pragma once
// The helper's only contact with poppler: opening a PDF, reading a page's text layer and
// media box, and drawing a page on white. A poppler document is not safe to share between
// threads, so each recognition worker opens its own from the same source.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "page_image.hpp"

namespace poppler {
class document;
}

namespace corvia::ocr {

// Pixels per PDF point: 180 dots per inch.
inline constexpr double render_scale = 2.5;
// A page image of more pixels than this is not made (512 MiB of RGBA; an A0 poster at 180 dpi
// is 50 million pixels): it would not be recognised in any useful time, and a media box of
// absurd size must not take the memory of the machine.
inline constexpr std::uint64_t max_page_pixels = std::uint64_t{1} << 27;

// Pixel size of a page box width × height (points) at `scale`: each side cut toward zero, at
// least 1. Nothing when a side is not finite, does not fit a signed 64-bit integer, or the
// image would pass max_page_pixels (so rendering it fails rather than the program).
struct PixelSize {
  int width = 0;
  int height = 0;
};
[[nodiscard]] std::optional<PixelSize> pixel_size(double width_points, double height_points, double scale);

class PdfDocument {
 public:
  // A PDF file, read from disk by each document opened from it; or bytes in memory, which
  // must outlive every document (the fuzzer's way).
  [[nodiscard]] static std::expected<PdfDocument, std::string> open_file(const std::filesystem::path& path);
  [[nodiscard]] static std::expected<PdfDocument, std::string> open_bytes(std::string_view bytes);
  // Another document on the same source, for another thread.
  [[nodiscard]] std::expected<PdfDocument, std::string> reopen() const;

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  [[nodiscard]] int page_count() const;
  // The page's text layer as UTF-8 (possibly empty); nothing when the document cannot give
  // the page at `index` (0-based).
  [[nodiscard]] std::optional<std::string> page_text(int index) const;
  // The page's media box size in points as it is shown (a page turned by a quarter has its
  // width and height swapped); nothing when the page cannot be given.
  [[nodiscard]] std::optional<std::pair<double, double>> page_size(int index) const;
  // The page drawn at `scale` on opaque white; nothing when it cannot be made.
  [[nodiscard]] std::optional<PageImage> render(int index, double scale) const;

 private:
  struct Source;
  PdfDocument(std::shared_ptr<const Source> source, std::unique_ptr<poppler::document> document);
  std::shared_ptr<const Source> source_;
  std::unique_ptr<poppler::document> document_;
};

}  // namespace corvia::ocr
