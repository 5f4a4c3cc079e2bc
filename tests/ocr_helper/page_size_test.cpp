// The size of a page image: the box in points × 2.5, each side cut toward zero and at least one
// pixel; a box that gives no usable number, or an image past the pixel cap, gives no size (the
// page then fails with renderingFailed instead of taking the program down).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "pdf_poppler.hpp"

namespace {

using corvia::ocr::max_page_pixels;
using corvia::ocr::pixel_size;
using corvia::ocr::render_scale;

TEST(PageImageSize, FollowsTheBoxAtTheRenderScale) {
  struct Case {
    double width;
    double height;
    std::optional<std::pair<int, int>> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {595, 842, std::pair{1487, 2105}},  // A4: 1487.5 x 2105 cut toward zero
      {612, 792, std::pair{1530, 1980}},
      {0.1, 0.3, std::pair{1, 1}},        // less than a pixel: one
      {0, 0, std::pair{1, 1}},
      {-50, 100, std::pair{1, 250}},      // a negative side counts as nothing, so one
      {inf, 842, std::nullopt},
      {595, -inf, std::nullopt},
      {nan, 842, std::nullopt},
      {1e20, 842, std::nullopt},          // past 64 bits once scaled
      {4e18, 1, std::nullopt},            // 10^19 pixels: past 2^63
      {40000, 40000, std::nullopt},       // 10^10 pixels: past the cap
      {std::numeric_limits<double>::max(), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto size = pixel_size(c.width, c.height, render_scale);
    ASSERT_EQ(size.has_value(), c.expected.has_value()) << c.width << " x " << c.height;
    if (size) {
      EXPECT_EQ(size->width, c.expected->first) << c.width;
      EXPECT_EQ(size->height, c.expected->second) << c.height;
    }
  }
}

TEST(PageImageSize, TheCapIsOnPixelsNotOnEitherSide) {
  // A long thin page within the cap is drawn; the same area as a square is too.
  const double side = std::sqrt(static_cast<double>(max_page_pixels)) / render_scale;
  EXPECT_TRUE(pixel_size(side - 1, side - 1, render_scale));
  EXPECT_FALSE(pixel_size(side + 1, side + 1, render_scale));
  EXPECT_TRUE(pixel_size(200000, 10, render_scale));  // 500000 x 25 pixels
}

}  // namespace
