/*
 * Folds text to one line of valid UTF-8: normalized walks the input with decode_one, one code
 * point at a time, turns each run of white space into a single pending space and re-encodes every
 * other code point with append_utf8. decode_one always advances at least one byte and never reads
 * past the end, so the loop ends on any input.
 */
#include "text.hpp"

#include <cstddef>
#include <cstdint>

namespace corvia::ocr {

namespace {

constexpr char32_t replacement = U'\uFFFD';

// Decodes one UTF-8 sequence at `i`; an invalid one yields U+FFFD and consumes its maximal
// valid prefix (at least one byte), as WHATWG decoders do.
char32_t decode_one(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall to the replacement
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0 the next byte must be at least 0xA0, which rules out overlong three-byte forms;
    // 0xF0 with 0x90 does the same for four bytes.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    ++i;
    return replacement;
  }
  ++i;
  for (std::size_t k = 0; k < need; ++k) {
    // A bad or missing continuation byte is not consumed: the bytes E2 82 41 give U+FFFD and then
    // 'A'.
    if (i >= s.size() || byte(i) < low || byte(i) > high) return replacement;
    cp = (cp << 6) | (byte(i) & 0x3F);
    ++i;
    // Only the first continuation byte has the narrowed range; later ones take the full
    // 0x80..0xBF.
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string normalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = decode_one(text, i);
    if (is_white_space(cp)) {
      // The space is only pending once some text was written and is only written before the next
      // character, so "  a \n b " folds to "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace corvia::ocr
