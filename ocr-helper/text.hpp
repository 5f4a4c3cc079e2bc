#pragma once
// Text folding of the helper: every page text leaves the program as one line with single
// spaces, whatever the text layer or the recogniser produced.

#include <string>
#include <string_view>

namespace corvia::ocr {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (the same set as the separators
// and controls that a platform's "white space and newline" character set holds).
[[nodiscard]] bool is_white_space(char32_t code_point);

// `normalized`: splits at every White_Space character, drops the empty pieces and joins the
// rest with one space. The input is read as UTF-8 with every invalid sequence replaced by
// U+FFFD, so the result is always valid UTF-8 (a text layer can hold anything).
[[nodiscard]] std::string normalized(std::string_view text);

}  // namespace corvia::ocr
