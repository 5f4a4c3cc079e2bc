#pragma once
// The words of a page with their boxes, and which of them a passage covers. Pure text work:
// the boxes come from poppler's text layer (pdf_page) or from tesseract (ocr_words).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvia::preview {

// A box as fractions 0..1 of the page shown, origin top left.
struct Box {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  bool operator==(const Box&) const = default;
};

struct PageWord {
  std::string text;  // as the page gives it, punctuation included
  Box box;
};

// The comparable tokens of a text: runs of letters and digits, lower-cased and without
// diacritics; a word broken at a line end by a hyphen ("impor-" then "tante") is one token.
// Each token carries the index of the word (of `words`) it came from, or of the two a broken
// word spans.
struct Token {
  std::string folded;
  std::size_t first_word = 0;
  std::size_t last_word = 0;
};
[[nodiscard]] std::vector<Token> tokenize_words(const std::vector<std::string>& words);
// The same for running text: words are what white space separates.
[[nodiscard]] std::vector<Token> tokenize_text(std::string_view text);

// The indices (ascending, distinct) of the words of `page` that the passage covers. The
// passage was cut from this page's text, but the page's words may differ from it here and
// there (a second recognition of a scan, a glyph the passage's cleaning left out), so the
// passage is aligned with the page's words as a whole (longest common subsequence of their
// tokens) and only the densest stretch of the alignment is kept: a common word of the passage
// that also occurs far from it on the page is not lit.
[[nodiscard]] std::vector<std::size_t> passage_words(const std::vector<PageWord>& page, std::string_view passage);

}  // namespace corvia::preview
