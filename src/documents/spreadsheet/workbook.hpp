#pragma once
// A workbook read from bytes in memory: xls (BIFF8 in an OLE2 container), xlsx/xlsm (Office
// Open XML), xlsb (binary records in a zip) and ods (OpenDocument). One cell model serves all
// four; a sheet's cells are streamed to a sink in file order, so no reader ever holds a sheet
// (let alone a workbook) as a tree. The shared strings of xlsx, xlsb and xls are the only table
// kept for the whole file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/spreadsheet/limits.hpp"

namespace corvia::spreadsheet {

enum class Format { Xls, Xlsx, Xlsb, Ods };

enum class CellType : std::uint8_t {
  Empty,
  Text,
  Integer,
  Number,      // floating point
  Boolean,
  DateSerial,  // days since the workbook's epoch, time of day as the fraction (in `number`)
  DateText,    // a date, time or duration stored as text (ods): `text`
  Error,       // its code, "#DIV/0!" …: `text`
};

// One cell as a reader hands it over. `text` points into the reader's buffers and is valid only
// during the sink call that receives it.
struct Cell {
  CellType type = CellType::Empty;
  std::string_view text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
};

// Appends the plain text form of a cell: numbers as the shortest decimal that reads back the
// same, never in exponent form; "true"/"false"; error codes and text unchanged.
void append_cell_text(const Cell& cell, std::string& out);
// The shortest round-trip decimal of `value` in positional form ("3", "0.1", "0.00000025").
void append_number(double value, std::string& out);

// Receives a sheet's cells in the order the file stores them. Rows and columns are 0-based.
// Returning false stops the reading (the reader then returns ReadError::Kind::Refused).
class CellSink {
 public:
  virtual ~CellSink() = default;
  virtual bool cell(std::uint32_t row, std::uint32_t column, const Cell& cell) = 0;
};

struct ReadError {
  enum class Kind {
    Damaged,  // the file or the sheet cannot be read: `message` says why (Italian)
    Stopped,  // the stop token was requested
    Refused,  // the sink returned false
    OverLimit,  // the file expands past one of the reading's bounds (limits.hpp): `message` names it
  };
  Kind kind = Kind::Damaged;
  std::string message;
};

// A cell that owns its text, for the used range handed out whole.
struct OwnedCell {
  CellType type = CellType::Empty;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;

  [[nodiscard]] Cell view() const { return {type, text, integer, number, boolean}; }
  bool operator==(const OwnedCell&) const = default;
};

// The used range of a sheet: from its first to its last row and column holding a value.
// Only rows holding a value are listed; each lists every column of the range.
struct UsedRange {
  struct Row {
    std::uint32_t index = 0;  // 0-based row of the sheet
    std::vector<OwnedCell> cells;  // first_column … last column of the range
  };
  std::uint32_t first_row = 0;
  std::uint32_t first_column = 0;
  std::uint32_t columns = 0;  // 0 for a sheet without values
  std::vector<Row> rows;
};

// What each format's reader does; Workbook picks one.
class FormatReader {
 public:
  virtual ~FormatReader() = default;
  [[nodiscard]] virtual const std::vector<std::string>& sheet_names() = 0;
  virtual std::expected<void, ReadError> read_sheet(std::size_t sheet, CellSink& sink,
                                                    const std::stop_token& stop) = 0;
  // Reads the sheet after the one read last (the first one at the start) and gives its name;
  // false when there is none left. A reader that learns its sheets only by reading them (ods)
  // goes through its file once this way.
  virtual std::expected<bool, ReadError> read_next_sheet(std::string& name, CellSink& sink,
                                                         const std::stop_token& stop);

 protected:
  std::size_t next_sheet_ = 0;
};

class Workbook {
 public:
  // Recognises the format from the content, trying xls, xlsx/xlsm, xlsb and ods in that order.
  // Error: "Cannot detect file format" when none accepts the bytes, otherwise the message of
  // the reader that recognised its format but could not read the workbook's structure.
  // The bytes must outlive the Workbook. Read under the default bounds of limits.hpp, with a
  // guard of its own.
  static std::expected<Workbook, std::string> open(std::string_view bytes);
  // The same under the bounds of `guard`, which must outlive the Workbook; whether a failure
  // (of the opening or of any later read) came from passing a bound is guard.exceeded().
  static std::expected<Workbook, std::string> open(std::string_view bytes, Guard& guard);

  [[nodiscard]] Format format() const { return format_; }
  // In workbook order.
  [[nodiscard]] const std::vector<std::string>& sheet_names() const { return reader_->sheet_names(); }
  // The sheets one after the other, each sheet's name with its cells; false after the last.
  std::expected<bool, ReadError> read_next_sheet(std::string& name, CellSink& sink, const std::stop_token& stop = {}) {
    return reader_->read_next_sheet(name, sink, stop);
  }
  // Streams the cells of sheet `sheet` (an index into sheet_names()) in file order; the stop
  // token is looked at between rows.
  std::expected<void, ReadError> read_cells(std::size_t sheet, CellSink& sink, const std::stop_token& stop = {}) {
    return reader_->read_sheet(sheet, sink, stop);
  }
  // The whole used range of one sheet, sorted by row and column (a later value for the same
  // cell replaces an earlier one).
  std::expected<UsedRange, ReadError> used_range(std::size_t sheet, const std::stop_token& stop = {});

 private:
  Workbook(Format format, std::unique_ptr<FormatReader> reader) : format_(format), reader_(std::move(reader)) {}
  Format format_;
  std::unique_ptr<Guard> own_guard_;  // before the reader, which uses it: destroyed after it
  std::unique_ptr<FormatReader> reader_;
};

inline constexpr std::string_view undetected_format_message = "Cannot detect file format";

}  // namespace corvia::spreadsheet
