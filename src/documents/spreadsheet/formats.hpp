#pragma once
// The four readers behind Workbook::open, and the helpers they share. For the readers only.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/spreadsheet/limits.hpp"
#include "documents/spreadsheet/workbook.hpp"

namespace corvia::spreadsheet {

// Why a reader did not open the bytes: they are not its format (recognised == false, the next
// reader is tried), or they are but its structure is broken (the message is the answer).
struct OpenFailure {
  bool recognised = false;
  std::string message;
};
using OpenResult = std::expected<std::unique_ptr<FormatReader>, OpenFailure>;

// Sets up libgsf once (and keeps its warnings about damaged containers off standard error), for
// every user of the OLE2 container: the xls reader and the memory estimate.
void init_gsf();

// The guard outlives the reader; every bound a reader passes is recorded in it.
OpenResult open_xls(std::string_view bytes, Guard& guard);
OpenResult open_xlsx(std::string_view bytes, Guard& guard);
OpenResult open_xlsb(std::string_view bytes, Guard& guard);
OpenResult open_ods(std::string_view bytes, Guard& guard);

inline std::unexpected<OpenFailure> not_this_format() { return std::unexpected(OpenFailure{false, {}}); }
inline std::unexpected<OpenFailure> broken(std::string message) {
  return std::unexpected(OpenFailure{true, std::move(message)});
}
inline std::unexpected<ReadError> damaged(std::string message) {
  return std::unexpected(ReadError{ReadError::Kind::Damaged, std::move(message)});
}
inline std::unexpected<ReadError> stopped() { return std::unexpected(ReadError{ReadError::Kind::Stopped, {}}); }
inline std::unexpected<ReadError> refused() { return std::unexpected(ReadError{ReadError::Kind::Refused, {}}); }

// The largest sheet any of the formats' programs writes: rows and columns past these are a
// damaged reference, not a sheet (and would only pad lines with empty columns).
inline constexpr std::uint32_t max_rows = 1u << 20;     // 1,048,576
inline constexpr std::uint32_t max_columns = 1u << 14;  // 16,384 (XFD)

// Appends UTF-8 for a code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(char32_t code_point, std::string& out);
// UTF-16LE code units (a lone surrogate becomes U+FFFD).
void append_utf16le(const unsigned char* data, std::size_t units, std::string& out);
// Bytes of the Windows-1252 code page (the 8-bit strings of xls).
void append_cp1252(const unsigned char* data, std::size_t size, std::string& out);
// Office Open XML writes characters XML cannot carry as _xHHHH_; this puts them back, in place.
void decode_ooxml_escapes(std::string& text);
// The code of a BIFF / BIFF12 error value ("#DIV/0!" …).
std::string_view error_code_text(std::uint8_t code);
// Whether a number format shows a date or a time: one of the built-in date formats, or a format
// code whose first section has day, month, year, hour or second placeholders.
bool is_date_format(std::uint32_t id, std::string_view code);
// Number cells whose style (an index into `date_styles`) shows a date become serial date-times.
inline void mark_date(Cell& cell, const std::vector<bool>& date_styles, std::size_t style) {
  if (style >= date_styles.size() || !date_styles[style]) return;
  if (cell.type == CellType::Integer) {
    cell.number = static_cast<double>(cell.integer);
    cell.type = CellType::DateSerial;
  } else if (cell.type == CellType::Number) {
    cell.type = CellType::DateSerial;
  }
}
// Decodes an RK number of xls and xlsb into an integer or a floating-point cell.
Cell rk_cell(std::uint32_t rk);

}  // namespace corvia::spreadsheet
