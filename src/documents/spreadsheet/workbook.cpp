/*
 * Opens a workbook by trying each format's reader on the bytes, and builds a sheet's used range on
 * top of the readers' cell streams. Workbook::open hands a guard to the reader it picks.
 * used_range sends one sheet's cells through RangeCollector, which sorts them by row and column.
 */
#include "documents/spreadsheet/workbook.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "documents/spreadsheet/formats.hpp"

namespace corvia::spreadsheet {

std::expected<bool, ReadError> FormatReader::read_next_sheet(std::string& name, CellSink& sink,
                                                             const std::stop_token& stop) {
  const auto& names = sheet_names();
  if (next_sheet_ >= names.size()) return false;
  name = names[next_sheet_];
  // The index moves on before the read, so after a failed sheet the next call goes to the
  // following one.
  const auto read = read_sheet(next_sheet_++, sink, stop);
  if (!read) return std::unexpected(read.error());
  return true;
}

std::expected<Workbook, std::string> Workbook::open(std::string_view bytes) {
  // On the heap, the guard keeps its address while the Workbook moves. It is attached only on
  // success and is freed with a failed result.
  auto guard = std::make_unique<Guard>();
  auto workbook = open(bytes, *guard);
  if (workbook) workbook->own_guard_ = std::move(guard);
  return workbook;
}

std::expected<Workbook, std::string> Workbook::open(std::string_view bytes, Guard& guard) {
  struct Candidate {
    Format format;
    OpenResult (*open)(std::string_view, Guard&);
  };
  static constexpr Candidate candidates[] = {
      {Format::Xls, &open_xls}, {Format::Xlsx, &open_xlsx}, {Format::Xlsb, &open_xlsb}, {Format::Ods, &open_ods}};
  for (const auto& candidate : candidates) {
    auto reader = candidate.open(bytes, guard);
    if (reader) return Workbook(candidate.format, std::move(*reader));
    // A reader that knows the format but cannot read it ends the search; later candidates are not
    // tried.
    if (reader.error().recognised) return std::unexpected(std::move(reader.error().message));
  }
  return std::unexpected(std::string(undetected_format_message));
}

namespace {

// Keeps every value, the last one for a cell that comes twice.
class RangeCollector final : public CellSink {
 public:
  bool cell(std::uint32_t row, std::uint32_t column, const Cell& cell) override {
    // Empty cells neither widen the range nor replace a value stored earlier.
    if (cell.type == CellType::Empty) return true;
    cells_[{row, column}] = OwnedCell{cell.type, std::string(cell.text), cell.integer, cell.number, cell.boolean};
    return true;
  }

  UsedRange range() && {
    UsedRange range;
    if (cells_.empty()) return range;
    std::uint32_t first_column = std::numeric_limits<std::uint32_t>::max(), last_column = 0;
    for (const auto& [at, cell] : cells_) {
      first_column = std::min(first_column, at.second);
      last_column = std::max(last_column, at.second);
    }
    // The map is ordered by (row, column), so its first key holds the first row and the loop below
    // meets each row's cells together. Cells at (2,5), (2,7) and (4,6) give first column 5, 3
    // columns, row 2 as [v, empty, v] and row 4 as [empty, v, empty].
    range.first_row = cells_.begin()->first.first;
    range.first_column = first_column;
    range.columns = last_column - first_column + 1;
    for (auto& [at, cell] : cells_) {
      if (range.rows.empty() || range.rows.back().index != at.first) {
        range.rows.push_back({at.first, std::vector<OwnedCell>(range.columns)});
      }
      range.rows.back().cells[at.second - first_column] = std::move(cell);
    }
    return range;
  }

 private:
  std::map<std::pair<std::uint32_t, std::uint32_t>, OwnedCell> cells_;
};

}  // namespace

std::expected<UsedRange, ReadError> Workbook::used_range(std::size_t sheet, const std::stop_token& stop) {
  RangeCollector collector;
  const auto read = read_cells(sheet, collector, stop);
  // On a failed read, the cells collected so far are dropped.
  if (!read) return std::unexpected(read.error());
  return std::move(collector).range();
}

}  // namespace corvia::spreadsheet
