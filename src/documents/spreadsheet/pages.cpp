#include "documents/spreadsheet/pages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "documents/spreadsheet/formats.hpp"

namespace corvia::spreadsheet {
namespace {

constexpr std::string_view separator = " | ";
constexpr std::string_view heading = "# Foglio: ";

std::unexpected<ReadError> too_much_text() {
  return std::unexpected(ReadError{ReadError::Kind::OverLimit, "il testo del foglio supera il limite di memoria"});
}

// Builds one sheet's lines as the cells arrive in row order. Each row keeps only the text from
// its first to its last cell; the empty columns before and after, which depend on the whole
// sheet's used range, are added when the page is put together. So the sheet is held once, as
// text, never as cells. The rows are kept in blocks rather than in one growing buffer, which
// would hold its old and new copies at once each time it grows, and each block is let go as
// soon as the page has taken its rows.
class PageBuilder final : public CellSink {
 public:
  explicit PageBuilder(std::size_t text_limit) : limit_(text_limit) {}

  bool cell(std::uint32_t row, std::uint32_t column, const Cell& cell) override {
    if (cell.type == CellType::Empty) return true;
    if (started_ && row < row_) return false;  // out of order: the caller sorts and retries
    if (!started_ || row > row_) {
      close_row();
      started_ = true;
      row_ = row;
    }
    const std::size_t mark = line_.size();
    if (open_) {
      if (column <= last_column_) return false;
      const std::uint64_t gap = column - last_column_;
      if (stored_ + line_.size() + gap * separator.size() > limit_) return over_limit();
      for (std::uint64_t i = 0; i < gap; ++i) line_ += separator;
    }
    const std::size_t value_start = line_.size();
    append_cell_text(cell, line_);
    if (line_.size() == value_start) {  // a value without text (an empty string) uses no column
      line_.resize(mark);
      return true;
    }
    if (stored_ + line_.size() > limit_) return over_limit();
    if (!open_) {
      open_ = true;
      first_column_ = column;
    }
    last_column_ = column;
    first_used_ = std::min(first_used_, column);
    last_used_ = std::max(last_used_, column);
    return true;
  }

  [[nodiscard]] bool exceeded() const { return exceeded_; }

  // The page, or an empty text when no row counts.
  std::expected<std::string, ReadError> page(std::string_view name) {
    close_row();
    if (spans_.empty()) return std::string();
    std::uint64_t size = heading.size() + name.size() + spans_.size();
    for (const auto& span : spans_) {
      size += span.length;
      size += static_cast<std::uint64_t>(span.first_column - first_used_ + last_used_ - span.last_column) * separator.size();
    }
    if (size > limit_) return too_much_text();
    std::string page;
    page.reserve(size);
    page += heading;
    page += name;
    for (const auto& span : spans_) {
      if (span.block > 0 && blocks_[span.block - 1].data) blocks_[span.block - 1] = {};
      page += '\n';
      for (auto c = first_used_; c < span.first_column; ++c) page += separator;
      page.append(blocks_[span.block].data.get() + span.offset, span.length);
      for (auto c = span.last_column; c < last_used_; ++c) page += separator;
    }
    blocks_.clear();
    spans_.clear();
    return page;
  }

 private:
  static constexpr std::size_t block_size = std::size_t{4} << 20;

  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0, capacity = 0;
  };
  struct Span {
    std::size_t block, offset, length;
    std::uint32_t first_column, last_column;
  };

  bool over_limit() {
    exceeded_ = true;
    return false;
  }

  // A row counts when something is left after taking spaces and bars off both its ends; its
  // padding is only separators, so looking at its own text is enough.
  void close_row() {
    if (!open_) {
      line_.clear();
      return;
    }
    open_ = false;
    if (line_.find_first_not_of(" |") != std::string::npos) {
      if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < line_.size()) {
        const std::size_t capacity = std::max(block_size, line_.size());
        // Not zeroed: its pages cost memory only once written.
        blocks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
      }
      Block& block = blocks_.back();
      std::memcpy(block.data.get() + block.used, line_.data(), line_.size());
      spans_.push_back({blocks_.size() - 1, block.used, line_.size(), first_column_, last_column_});
      block.used += line_.size();
      stored_ += line_.size();
    }
    line_.clear();
  }

  std::size_t limit_;
  std::string line_;  // the row being read
  std::vector<Block> blocks_;
  std::vector<Span> spans_;
  std::size_t stored_ = 0;
  bool started_ = false;  // a row has begun (row_ is its index)
  bool open_ = false;     // that row has a value
  bool exceeded_ = false;
  std::uint32_t row_ = 0;
  std::uint32_t first_column_ = 0, last_column_ = 0;
  std::uint32_t first_used_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_used_ = 0;
};

// For a sheet whose cells are not stored in row order: keeps their text, to be sorted.
class CellCollector final : public CellSink {
 public:
  struct Item {
    std::uint32_t row, column;
    std::string text;
  };
  explicit CellCollector(std::size_t text_limit) : limit_(text_limit) {}

  bool cell(std::uint32_t row, std::uint32_t column, const Cell& cell) override {
    std::string text;
    append_cell_text(cell, text);
    size_ += text.size() + sizeof(Item);
    if (size_ > limit_) {
      exceeded_ = true;
      return false;
    }
    items_.push_back({row, column, std::move(text)});
    return true;
  }
  [[nodiscard]] bool exceeded() const { return exceeded_; }

  // Row order, and the last value stored for a cell wins.
  bool replay(CellSink& sink) {
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i + 1 < items_.size() && items_[i + 1].row == items_[i].row && items_[i + 1].column == items_[i].column) continue;
      Cell cell{CellType::Text, items_[i].text};
      if (!sink.cell(items_[i].row, items_[i].column, cell)) return false;
    }
    return true;
  }

 private:
  std::size_t limit_;
  std::size_t size_ = 0;
  bool exceeded_ = false;
  std::vector<Item> items_;
};

// A sheet whose cells are not stored in row order (allowed in xls, rare elsewhere): read again,
// sorted.
std::expected<std::string, ReadError> sorted_page(Workbook& workbook, std::size_t sheet, std::string_view name,
                                                  const std::stop_token& stop, std::size_t limit) {
  CellCollector collector(limit);
  const auto read = workbook.read_cells(sheet, collector, stop);
  if (!read) return std::unexpected(read.error().kind == ReadError::Kind::Refused ? too_much_text().error() : read.error());
  PageBuilder builder(limit);
  if (!collector.replay(builder)) return too_much_text();
  return builder.page(name);
}

}  // namespace

namespace {

std::expected<std::vector<std::string>, ReadError> read_pages(std::string_view bytes, const std::stop_token& stop,
                                                              Guard& guard) {
  const std::size_t text_limit = static_cast<std::size_t>(guard.limits().text_bytes);
  auto workbook = Workbook::open(bytes, guard);
  if (!workbook) return std::unexpected(ReadError{ReadError::Kind::Damaged, std::move(workbook.error())});
  std::vector<std::string> pages;
  std::size_t used = 0;
  for (std::size_t sheet = 0;; ++sheet) {
    if (stop.stop_requested()) return stopped();
    std::string name;
    std::expected<std::string, ReadError> page;
    {
      PageBuilder builder(text_limit - used);
      const auto more = workbook->read_next_sheet(name, builder, stop);
      if (more) {
        if (!*more) break;
        page = builder.page(name);
      } else if (more.error().kind != ReadError::Kind::Refused) {
        return std::unexpected(more.error());
      } else if (builder.exceeded()) {
        return too_much_text();
      } else {
        page = sorted_page(*workbook, sheet, name, stop, text_limit - used);
      }
    }
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) continue;
    used += page->size();
    pages.push_back(std::move(*page));
  }
  return pages;
}

}  // namespace

std::expected<std::vector<std::string>, ReadError> workbook_pages(std::string_view bytes, const std::stop_token& stop,
                                                                  const Limits& limits) {
  Guard guard(limits);
  auto pages = read_pages(bytes, stop, guard);
  // A bound passed anywhere below travelled up as a message among others (a broken sheet, a
  // failed parse): the guard says which failure it really was.
  // A part that passed one but whose reader let its failure be (the styles) fails the file too.
  if ((pages || pages.error().kind != ReadError::Kind::Stopped) && !guard.exceeded().empty()) {
    return std::unexpected(ReadError{ReadError::Kind::OverLimit, guard.exceeded()});
  }
  return pages;
}

}  // namespace corvia::spreadsheet
