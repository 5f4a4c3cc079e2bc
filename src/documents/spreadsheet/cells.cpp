/*
 * Turns cell values and encoded strings into UTF-8 text appended to a caller's string. Numbers are
 * written positionally from their shortest round-trip digits. UTF-16LE, Windows-1252 and "_xHHHH_"
 * escapes are all decoded through append_utf8, which writes surrogates and values past U+10FFFF as
 * U+FFFD. Smaller helpers name error codes, decide whether a number format shows dates, and unpack
 * RK numbers.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "documents/spreadsheet/formats.hpp"
#include "documents/spreadsheet/workbook.hpp"

namespace corvia::spreadsheet {

// Writes a double without an exponent. For 1234.5 the scientific text "1.2345e+03" gives the
// digits "12345" and exponent 3, so point is 4 and the result is "1234.5". For 0.00012, "1.2e-04"
// gives point -3, so the result is "0." plus three zeros plus "12". For 1e20, the digit "1" is
// followed by twenty zeros.
void append_number(double value, std::string& out) {
  if (value == 0) {  // also -0, which is no negative number to a reader of the text
    out += '0';
    return;
  }
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // The shortest digits that read back as `value` come from the scientific form; they are then
  // written out positionally (the fixed form of to_chars would give every digit of a large
  // number's exact value instead: 1.7976931348623157e308 has 309 of them).
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  int exponent = 0;
  const auto exponent_text = scientific.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so a '+' after the 'e' is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const long point = exponent + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// Empty cells add nothing. Text, DateText and Error cells already carry their display text.
// DateSerial values are written as plain numbers, not as dates.
void append_cell_text(const Cell& cell, std::string& out) {
  switch (cell.type) {
    case CellType::Empty:
      return;
    case CellType::Text:
    case CellType::DateText:
    case CellType::Error:
      out += cell.text;
      return;
    case CellType::Integer: {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, cell.integer);
      out.append(buffer, result.ptr);
      return;
    }
    case CellType::Number:
    case CellType::DateSerial:
      append_number(cell.number, out);
      return;
    case CellType::Boolean:
      out += cell.boolean ? "true" : "false";
      return;
  }
}

// Encodes the code point in one to four bytes, chosen by its range. A surrogate or a value past
// U+10FFFF is first replaced by U+FFFD, which takes three bytes.
void append_utf8(char32_t cp, std::string& out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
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

// Reads `units` little-endian 16-bit units, so `data` must hold twice that many bytes. A high
// surrogate followed by a low one forms one code point and consumes both units. A lone surrogate
// of either kind reaches append_utf8 and becomes U+FFFD.
void append_utf16le(const unsigned char* data, std::size_t units, std::string& out) {
  for (std::size_t i = 0; i < units; ++i) {
    char32_t unit = data[2 * i] | (data[2 * i + 1] << 8);
    if (unit < 0x80) {
      out += static_cast<char>(unit);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = data[2 * i + 2] | (data[2 * i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    append_utf8(unit, out);
  }
}

void append_cp1252(const unsigned char* data, std::size_t size, std::string& out) {
  // 0x80-0x9F differ from Latin-1; the five unassigned bytes become U+FFFD.
  static constexpr char16_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = data[i];
    // Bytes from 0xA0 up are taken as their own code points; the table is indexed by b - 0x80.
    if (b < 0x80) out += static_cast<char>(b);
    else append_utf8(b < 0xA0 ? high[b - 0x80] : b, out);
  }
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The code unit of "_xHHHH_" at `at`, or -1.
long escape_at(const std::string& text, std::size_t at) {
  // Needs seven characters: an underscore, an x, four hex digits and a closing underscore. Any
  // other shape, or a character that is not a hex digit, is no escape.
  if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}
}  // namespace

// Decodes every "_xHHHH_", so "a_x000D_b" becomes "a", a carriage return, then "b". A
// high-surrogate escape directly followed by a low-surrogate escape forms one code point spanning
// 14 characters. An unpaired surrogate becomes U+FFFD.
void decode_ooxml_escapes(std::string& text) {
  std::size_t at = text.find("_x");
  if (at == std::string::npos) return;
  std::string out(text, 0, at);
  while (at < text.size()) {
    const long unit = escape_at(text, at);
    if (unit < 0) {
      out += text[at++];
      continue;
    }
    char32_t cp = static_cast<char32_t>(unit);
    std::size_t length = 7;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_at(text, at + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        length = 14;
      }
    }
    append_utf8(cp, out);
    at += length;
  }
  text = std::move(out);
}

// Gives the displayed text of a cell error byte; any unknown code falls back to "#N/A".
std::string_view error_code_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";  // "getting data": an external source had not answered yet
    default: return "#N/A";
  }
}

// True when a format shows a date or time. Built-in ids in these ranges count as dates whatever
// their code. Otherwise the first section is scanned for a date or time letter outside quotes,
// escaped characters and brackets. So "dd/mm/yyyy" is a date, while "0.00" and "[Red]0" are not.
bool is_date_format(std::uint32_t id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) return true;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is shown as it is
        break;
      case ';':
        return false;  // only the first section decides
      case '[': {
        // Colours and conditions are not placeholders; elapsed time ([h], [mm], [ss]) is.
        const auto end = code.find(']', i);
        if (end == std::string_view::npos) return false;
        const char first = end > i + 1 ? code[i + 1] : ' ';
        if (first == 'h' || first == 'H' || first == 'm' || first == 'M' || first == 's' || first == 'S') return true;
        i = end;
        break;
      }
      case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y': case 'h': case 'H': case 's': case 'S':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Unpacks a 32-bit RK value. Bit 1 chooses a 30-bit integer over the upper 30 bits of a double,
// and bit 0 divides the result by 100. For example, 402 has bit 1 set, so it is the integer 402 >>
// 2 = 100; 403 also has bit 0 set, so it gives the Number 1.0.
Cell rk_cell(std::uint32_t rk) {
  const bool hundredths = rk & 1;
  Cell cell;
  if (rk & 2) {
    // A signed 30-bit integer in the upper bits.
    const auto value = static_cast<std::int32_t>(rk) >> 2;
    if (!hundredths) {
      cell.type = CellType::Integer;
      cell.integer = value;
      return cell;
    }
    cell.type = CellType::Number;
    cell.number = value / 100.0;
    return cell;
  }
  // The upper 30 bits of an IEEE double.
  const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  cell.type = CellType::Number;
  cell.number = hundredths ? value / 100 : value;
  return cell;
}

}  // namespace corvia::spreadsheet
