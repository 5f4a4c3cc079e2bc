// A PDF page as the preview shows it: size after crop box and rotation, the drawn image, and
// word boxes that sit on the words' ink; which words a passage lights.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "preview/page_words.hpp"
#include "preview/pdf_page.hpp"
#include "preview/png.hpp"
#include "support/temp_dir.hpp"

namespace corvia::preview {
namespace {

namespace fs = std::filesystem;
// The PDF fixtures are read from the binary directory, not from the source tree.
const fs::path generated = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";

bool dark(const RgbImage& image, int x, int y) {
  // The pixel lies y rows of stride bytes down and x three-byte pixels across.
  const unsigned char* p = image.pixels.data() + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 3;
  // Dark when the integer average of the three channels is below 128: (100, 120, 140) averages
  // 120, so it is dark.
  return (p[0] + p[1] + p[2]) / 3 < 128;
}

struct PixelRect {
  int x0, y0, x1, y1;
};
// Box coordinates are fractions of the page. Near edges are truncated and far edges rounded up
// with +0.999, then both widen by margin and are clamped to the image. x0 = 0.1 on an 893-pixel
// width gives 89, and 88 with a margin of 1.
PixelRect pixels_of(const Box& b, const RgbImage& image, int margin) {
  return {std::max(0, static_cast<int>(b.x0 * image.width) - margin),
          std::max(0, static_cast<int>(b.y0 * image.height) - margin),
          std::min(image.width, static_cast<int>(b.x1 * image.width + 0.999) + margin),
          std::min(image.height, static_cast<int>(b.y1 * image.height + 0.999) + margin)};
}

// A fixture and the page size expected in points once the crop box and rotation are applied.
struct Geometry {
  const char* file;
  double width;
  double height;
};

// Each page's boxes must sit where its words are drawn: every box holds ink, and nearly all
// the ink lies in some box. A box computed without the page's rotation or crop box misses
// both (the text of the rotated page runs down the drawn image, the cropped page's words
// are shifted by the crop box's corner).
TEST(PdfPage, SizeImageAndWordBoxesAgreeOnTextRotatedAndCroppedPages) {
  // The rotated page swaps 595 by 842, and the cropped page takes its crop box's 400 by 300.
  for (const Geometry& g : {Geometry{"text-pages.pdf", 595, 842}, Geometry{"rotated.pdf", 842, 595},
                            Geometry{"cropped.pdf", 400, 300}}) {
    SCOPED_TRACE(g.file);
    auto info = read_pdf_page(generated / g.file, 1);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_DOUBLE_EQ(info->width, g.width);
    EXPECT_DOUBLE_EQ(info->height, g.height);
    ASSERT_FALSE(info->words.empty());

    auto image = render_pdf_page(generated / g.file, 1, 1.5);
    ASSERT_TRUE(image.has_value()) << image.error();
    // The image size is the page size times the scale, rounded to nearest: 595 × 1.5 = 892.5 gives
    // 893.
    EXPECT_EQ(image->width, static_cast<int>(std::lround(g.width * 1.5)));
    EXPECT_EQ(image->height, static_cast<int>(std::lround(g.height * 1.5)));

    // Marks every pixel under any word box, margin included, for the coverage count below.
    std::vector<bool> covered(static_cast<std::size_t>(image->width) * image->height, false);
    std::size_t inked_words = 0;
    for (const auto& word : info->words) {
      EXPECT_LE(word.box.x0, word.box.x1);
      EXPECT_LE(word.box.y0, word.box.y1);
      const PixelRect r = pixels_of(word.box, *image, 1);
      bool ink = false;
      // A box counts as inked if any pixel in it, margin included, is dark.
      for (int y = r.y0; y < r.y1; ++y) {
        for (int x = r.x0; x < r.x1; ++x) {
          ink = ink || dark(*image, x, y);
          covered[static_cast<std::size_t>(y) * image->width + x] = true;
        }
      }
      if (ink) ++inked_words;
      EXPECT_TRUE(ink) << "no ink under «" << word.text << "» at " << word.box.x0 << "," << word.box.y0 << " "
                       << word.box.x1 << "," << word.box.y1;
    }
    EXPECT_EQ(inked_words, info->words.size()) << "a box with no ink under it";
    std::size_t ink = 0;
    std::size_t ink_in_boxes = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        if (!dark(*image, x, y)) continue;
        ++ink;
        if (covered[static_cast<std::size_t>(y) * image->width + x]) ++ink_in_boxes;
      }
    }
    ASSERT_GT(ink, 0u);
    // At least 97 % of the dark pixels must lie in some box, which leaves 3 % of slack.
    EXPECT_GE(static_cast<double>(ink_in_boxes) / static_cast<double>(ink), 0.97);
  }
}

TEST(PdfPage, ScannedPageHasNoWordsAndBadRequestsAreRefusedInItalian) {
  // Page numbers start at 1. The scanned fixture's second page has no text layer, so it has no
  // words, yet the page count is still given.
  auto scan = read_pdf_page(generated / "scan-italian.pdf", 2);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_TRUE(scan->words.empty());
  EXPECT_EQ(scan->page_count, 3);

  auto beyond = read_pdf_page(generated / "text-pages.pdf", 4);
  ASSERT_FALSE(beyond.has_value());
  // The full Italian message is compared; it names both the page asked for and the page count.
  EXPECT_EQ(beyond.error(), "la pagina 4 non esiste (il PDF ne ha 3)");
  EXPECT_FALSE(read_pdf_page(generated / "text-pages.pdf", 0).has_value());
  auto not_pdf = read_pdf_page(generated / "not-a-pdf.pdf", 1);
  ASSERT_FALSE(not_pdf.has_value());
  EXPECT_EQ(not_pdf.error(), "il PDF non si può aprire");
  // A page of 10^20 points is not drawn, whatever the scale.
  EXPECT_FALSE(render_pdf_page(generated / "scan-broken-pages.pdf", 2, 0.5).has_value());
}

// An encode then decode round trip must give the same size and identical bytes, so encoding loses
// nothing.
TEST(Png, EncodedPageDecodesToTheSamePixels) {
  auto image = render_pdf_page(generated / "cropped.pdf", 1, 0.75);
  ASSERT_TRUE(image.has_value()) << image.error();
  auto png = encode_png(*image);
  ASSERT_TRUE(png.has_value()) << png.error();
  // The first 8 bytes must be the standard PNG signature.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto back = decode_png(*png);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->width, image->width);
  EXPECT_EQ(back->height, image->height);
  EXPECT_EQ(back->pixels, image->pixels);
  // A valid signature followed by junk must be refused.
  EXPECT_FALSE(decode_png("\x89PNG\r\n\x1a\n nothing").has_value());
}

// Words of a page at made-up places, one box per word in order.
std::vector<PageWord> page_of(const std::vector<std::string>& texts) {
  std::vector<PageWord> out;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    out.push_back({texts[k], Box{0.01 * static_cast<double>(k), 0.1, 0.01 * static_cast<double>(k) + 0.005, 0.12}});
  }
  return out;
}

TEST(PassageWords, LightsThePassageWordsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> page;
    std::string passage;
    // The indices, into page, of the words the passage should light.
    std::vector<std::size_t> lit;
  };
  const std::vector<Case> cases = {
      {"case and accents fold",
       {"Prima", "riga.", "La", "CITTÀ", "si", "sveglia", "presto.", "Fine."},
       "la città si sveglia presto",
       {2, 3, 4, 5, 6}},
      {"a word broken at the line end is one word of the passage",
       {"Il", "treno", "par-", "tirà", "dal", "binario", "tre."},
       "Il treno partirà dal binario",
       {0, 1, 2, 3, 4, 5}},
      {"the passage's own hyphen and the page's agree",
       {"un'indagine", "socio-economica", "recente"},
       "un'indagine socio-economica",
       {0, 1}},
      {"a common word far from the passage stays dark",
       {"di", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u",
        "v", "w", "il", "medico", "consiglia", "di", "bere", "acqua"},
       "di il medico consiglia di bere acqua",
       {24, 25, 26, 27, 28, 29}},
      {"a misread word between read ones is lit (recognition)",
       {"Il", "museo", "offrirà", "vlsite", "guidate", "gratuite"},
       "Il museo offrirà visite guidate gratuite",
       {0, 1, 2, 3, 4, 5}},
      {"punctuation-only words are not words",
       {"—", "Domani", "il", "cielo", "—"},
       "Domani il cielo",
       {1, 2, 3}},
      {"no common word", {"alfa", "beta"}, "gamma delta", {}},
  };
  for (const auto& c : cases) {
    // The lit indices must match exactly: none missing, none extra, in the same order.
    EXPECT_EQ(passage_words(page_of(c.page), c.passage), c.lit) << c.name;
  }
}

}  // namespace
}  // namespace corvia::preview
