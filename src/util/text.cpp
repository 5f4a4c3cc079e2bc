/*
 * Decodes, checks, converts and trims UTF-8 by hand, and asks ICU only for the White_Space
 * property. Decoding goes through decode_one, which accepts only well-formed sequences (no
 * overlong forms, no surrogates, nothing above U+10FFFF) and reports a failure after moving past
 * the maximal invalid subpart. lossy_utf8 and to_code_points turn each failure into one U+FFFD,
 * while is_valid_utf8 stops at the first one. code_point_count and take_code_points only test
 * whether a byte is a continuation byte, so they count correctly only on valid input.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace corvia::text {
namespace {

// Decodes one UTF-8 sequence at `i`. Returns the code point and advances `i`, or returns
// nullopt and advances `i` past the maximal invalid subpart (at least one byte).
std::optional<char32_t> decode_one(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // lo and hi bound only the second byte. E0 needs A0 or more, which excludes overlong three-byte
  // forms. ED stops at 9F, which excludes the surrogates D800–DFFF. F0 needs 90 or more, which
  // excludes overlong four-byte forms. F4 stops at 8F, which keeps the result at or below
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  std::size_t k = i + 1;
  for (int n = 1; n < length; ++n, ++k) {
    // A sequence cut off by the end of the text moves i to the end, so the whole incomplete tail
    // is one invalid subpart and becomes a single U+FFFD.
    if (k >= s.size()) {
      i = k;
      return std::nullopt;
    }
    const unsigned char b = byte(k);
    const unsigned char min = n == 1 ? lo : 0x80;
    const unsigned char max = n == 1 ? hi : 0xBF;
    // The offending byte is not consumed: i stops on it, so it is read again as the start of the
    // next sequence. For example, E2 41 gives U+FFFD followed by «A».
    if (b < min || b > max) {
      i = k;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

}  // namespace

// The lead byte takes its payload from the shift. For U+00E8, 0xE8 >> 6 = 3 gives C3, and 0xE8 &
// 0x3F = 0x28 gives A8.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (decode_one(bytes, i)) {
      // Valid sequences are copied as their original bytes rather than being encoded again.
      out.append(bytes.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Mostly ASCII: skip eight bytes at a time while none has its high bit set.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask tests the high bit of all eight bytes at once, so byte order does not matter. The
      // memcpy reads the bytes without needing alignment.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!decode_one(bytes, i)) return false;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // The filename is empty when the path ends in a separator. «.» and «..» name directories, not
  // files.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    // An invalid subpart becomes one U+FFFD, the same as in lossy_utf8.
    out.push_back(decode_one(utf8, i).value_or(U'\uFFFD'));
  }
  return out;
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_code_point(out, cp);
  return out;
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    // Every byte that is not 10xxxxxx starts a code point, so «è» (C3 A8) counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::u32string_view trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view utf8) {
  // Walk from each end without converting the whole text.
  std::size_t b = 0;
  while (b < utf8.size()) {
    std::size_t next = b;
    auto cp = decode_one(utf8, next);
    // The scan stops at the first invalid sequence, so that sequence stays in the text.
    if (!cp || !is_white_space(*cp)) break;
    b = next;
  }
  std::size_t e = utf8.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto cp = decode_one(utf8, next);
    // next != e catches continuation bytes that do not belong to the lead byte found, and trimming
    // stops there instead of misreading them.
    if (!cp || next != e || !is_white_space(*cp)) break;
    e = start;
  }
  return std::string(utf8.substr(b, e - b));
}

std::string take_code_points(std::string_view utf8, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // The cut falls on the lead byte of code point limit + 1, so a character is never split. For
      // «èa» with limit 1, the cut is at byte 2 and gives «è». A limit of 0 gives an empty string.
      if (count == limit) return std::string(utf8.substr(0, i));
      ++count;
    }
  }
  return std::string(utf8);
}

}  // namespace corvia::text
