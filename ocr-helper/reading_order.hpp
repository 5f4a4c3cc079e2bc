#pragma once
// Reading order of recognised text lines. The recogniser reports lines in its own order (by
// block, then line); the page text follows the order in which a reader meets them: top to
// bottom, and left to right among boxes that sit on one line.

#include <string>
#include <vector>

namespace corvia::ocr {

// Two boxes whose vertical centres differ by no more than this (in units of the image height)
// are on one line.
inline constexpr double line_tolerance = 0.015;

// A recognised line with its box normalised to the image: 0 to 1 in both directions, origin
// at the lower left, so a larger `bottom` is higher on the page.
struct RecognizedLine {
  double left = 0;
  double bottom = 0;
  double width = 0;
  double height = 0;
  std::string text;
};

// A box in image pixels (origin at the top left, as the recogniser reports it) made
// normalised. `image_width` and `image_height` must be positive.
[[nodiscard]] RecognizedLine normalized_line(int left, int top, int right, int bottom, int image_width,
                                             int image_height, std::string text);

// a before b: when the vertical centres differ by more than line_tolerance, the higher box
// first; otherwise the box with the smaller left edge first.
[[nodiscard]] bool reads_before(const RecognizedLine& a, const RecognizedLine& b);

// Stable sort by reads_before, texts joined with line feeds, then folded by `normalized`.
[[nodiscard]] std::string reading_text(std::vector<RecognizedLine> lines);

}  // namespace corvia::ocr
