#pragma once
// One PDF page as the preview shows it: its size, its words with their boxes, and the page
// drawn as pixels. The preview's only contact with poppler. Each call opens the document
// afresh (a poppler document is not safe to share between threads, and the preview's calls
// come from any pool thread); opening reads only the cross-reference table, so it is cheap
// next to drawing or reading a page.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "preview/page_words.hpp"

namespace corvia::preview {

// A page as shown: the crop box (the media box when there is none) turned by the page's
// rotation, in points.
struct PdfPageInfo {
  int page_count = 0;
  double width = 0;
  double height = 0;
  // The text layer's words in reading order, boxes as fractions of the shown page
  // (top-left origin). Empty for a scanned page.
  std::vector<PageWord> words;
};

// Reads page `page` (1-based) of the PDF at `path`. The error, in Italian: the file cannot
// be opened as a PDF, is locked, or has no such page.
[[nodiscard]] std::expected<PdfPageInfo, std::string> read_pdf_page(const std::filesystem::path& path, int page);

// The number of pages; nothing when poppler cannot open the file.
[[nodiscard]] std::expected<int, std::string> pdf_page_count(const std::filesystem::path& path);

// 8-bit RGB rows, top row first, as drawn on opaque white.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::vector<unsigned char> pixels;
};

// The most pixels one drawing may have (128 MiB of RGB): a crop box of absurd size must not
// take the machine's memory. A page past it is refused.
inline constexpr std::uint64_t kMaxPagePixels = std::uint64_t{1} << 25;

// Draws page `page` (1-based) at `scale` pixels per point, crop box and rotation applied, so
// the image is width×scale by height×scale of read_pdf_page (each side rounded, at least 1).
[[nodiscard]] std::expected<RgbImage, std::string> render_pdf_page(const std::filesystem::path& path, int page,
                                                                   double scale);

}  // namespace corvia::preview
