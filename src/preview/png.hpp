#pragma once
// PNG through libpng, the only file that touches it: a drawn page to bytes for the window,
// and bytes back to pixels for whoever must look at a page image (tests, the benchmark).

#include <expected>
#include <string>
#include <string_view>

#include "preview/pdf_page.hpp"

namespace corvia::preview {

// The image as PNG bytes (8-bit RGB). Compressed for speed rather than size (zlib's fastest
// level, the "up" filter for every row): the bytes go from this process to its own web view
// and are never stored. The error is libpng's message.
[[nodiscard]] std::expected<std::string, std::string> encode_png(const RgbImage& image);

// PNG bytes to 8-bit RGB (any colour type and depth converted). The error is libpng's.
[[nodiscard]] std::expected<RgbImage, std::string> decode_png(std::string_view bytes);

}  // namespace corvia::preview
