#include "reading_order.hpp"

#include <algorithm>
#include <cmath>

#include "text.hpp"

namespace corvia::ocr {

RecognizedLine normalized_line(int left, int top, int right, int bottom, int image_width, int image_height,
                               std::string text) {
  const double w = image_width;
  const double h = image_height;
  return RecognizedLine{.left = left / w,
                        .bottom = 1.0 - bottom / h,
                        .width = (right - left) / w,
                        .height = (bottom - top) / h,
                        .text = std::move(text)};
}

bool reads_before(const RecognizedLine& a, const RecognizedLine& b) {
  const double centre_a = a.bottom + a.height / 2;
  const double centre_b = b.bottom + b.height / 2;
  if (std::abs(centre_a - centre_b) > line_tolerance) return centre_a > centre_b;
  return a.left < b.left;
}

std::string reading_text(std::vector<RecognizedLine> lines) {
  // The tolerance makes this relation intransitive (a~b, b~c, a above c); a merge sort only
  // ever compares and moves within its range, so the order is still a permutation.
  std::stable_sort(lines.begin(), lines.end(), reads_before);
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line.text;
  }
  return normalized(joined);
}

}  // namespace corvia::ocr
