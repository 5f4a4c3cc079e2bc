// OpenDocument spreadsheets (ods): content.xml holds every sheet as a <table:table> of rows and
// cells, where a repeat count stands for equal neighbours. It is read with libxml2's
// xmlTextReader; the sheets are read in order from one stream that stays open between them.

#include <charconv>
#include <optional>
#include <utility>

#include "documents/spreadsheet/containers.hpp"
#include "documents/spreadsheet/formats.hpp"

namespace corvia::spreadsheet {
namespace {

constexpr std::string_view content_part = "content.xml";

std::uint64_t repeat_count(std::string_view text) {
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error == std::errc::result_out_of_range) return ~std::uint64_t{0};
  if (error != std::errc() || end != text.data() + text.size() || count == 0) return 1;
  return count;
}

bool is_error_code(std::string_view text) {
  for (const std::string_view code : {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!", "#DATA!"}) {
    if (text == code) return true;
  }
  return false;
}

// One cell of the row being read, with how many columns it covers.
struct RowCell {
  std::uint32_t column;
  std::uint32_t repeat;
  OwnedCell value;
};

class OdsReader final : public FormatReader {
 public:
  OdsReader(std::unique_ptr<ZipArchive> archive, Guard& guard) : archive_(std::move(archive)), guard_(guard) {}

  // Only asked for by callers that want the list first: reading the sheets in order learns
  // each name on the way, without this extra pass over the file.
  const std::vector<std::string>& sheet_names() override {
    if (!names_) names_ = list_names();
    return *names_;
  }

  std::expected<void, ReadError> read_sheet(std::size_t sheet, CellSink& sink, const std::stop_token& stop) override {
    if (!stream_ || next_table_ > sheet) {
      const auto opened = reopen();
      if (!opened) return opened;
    }
    std::string name;
    const auto found = find_table(sheet, name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return damaged("foglio inesistente");
    return read_found_table(sink, stop);
  }

  std::expected<bool, ReadError> read_next_sheet(std::string& name, CellSink& sink, const std::stop_token& stop) override {
    if (!stream_) {
      if (next_table_ > 0) return damaged("lettura interrotta");  // after a failure: nothing follows
      const auto opened = reopen();
      if (!opened) return std::unexpected(opened.error());
    }
    const auto found = find_table(next_table_, name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return false;
    const auto read = read_found_table(sink, stop);
    if (!read) return std::unexpected(read.error());
    return true;
  }

 private:
  std::expected<void, ReadError> reopen() {
    auto opened = XmlStream::open(*archive_, content_part);
    if (!opened) return damaged(opened.error());
    stream_ = std::move(*opened);
    next_table_ = 0;
    pending_ = false;
    return {};
  }

  std::expected<void, ReadError> fail(std::string message) {
    stream_.reset();
    return damaged(std::move(message));
  }

  // Moves the stream to the start of table number `target` (skipping the ones before) and
  // gives its name; false when the document ends first.
  std::expected<bool, ReadError> find_table(std::size_t target, std::string& name) {
    XmlStream& xml = *stream_;
    while (true) {
      if (!pending_) {
        const auto more = xml.next();
        if (!more) return std::unexpected(fail(more.error()).error());
        if (!*more) {
          stream_.reset();
          return false;
        }
      }
      pending_ = false;
      if (!xml.is_start() || xml.local_name() != "table") continue;
      if (next_table_ == target) break;
      ++next_table_;
      if (xml.is_empty_element()) continue;
      const auto skipped = xml.skip();
      if (!skipped) return std::unexpected(fail(skipped.error()).error());
      if (!*skipped) {
        stream_.reset();
        return false;
      }
      pending_ = true;
    }
    name.clear();
    xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
      if (attribute == "name") name = text;
    });
    ++next_table_;
    return true;
  }

  std::expected<void, ReadError> read_found_table(CellSink& sink, const std::stop_token& stop) {
    if (stream_->is_empty_element()) return {};
    const auto read = read_table(*stream_, sink, stop);
    if (!read) stream_.reset();
    return read;
  }

  // The names of the tables, in order, from a pass of their own; a damaged file lists the
  // tables before the damage (reading them reports it).
  std::vector<std::string> list_names() const {
    std::vector<std::string> names;
    auto opened = XmlStream::open(*archive_, content_part);
    if (!opened) return names;
    XmlStream& xml = **opened;
    bool pending = false;
    while (true) {
      if (!pending) {
        const auto more = xml.next();
        if (!more || !*more) break;
      }
      pending = false;
      if (!xml.is_start() || xml.local_name() != "table") continue;
      std::string name;
      xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
        if (attribute == "name") name = text;
      });
      names.push_back(std::move(name));
      if (xml.is_empty_element()) continue;
      const auto skipped = xml.skip();
      if (!skipped || !*skipped) break;
      pending = true;
    }
    return names;
  }

  // From just after <table:table> to its end.
  std::expected<void, ReadError> read_table(XmlStream& xml, CellSink& sink, const std::stop_token& stop) {
    const int table_depth = xml.depth();
    std::uint64_t row = 0, column = 0, row_repeat = 1;
    std::vector<RowCell> cells;
    OwnedCell cell;
    std::uint64_t cell_repeat = 1;
    bool in_cell = false, in_row = false, has_text_value = false, error_value = false, formula_number = false;
    int paragraphs = 0, open_paragraphs = 0;
    int skip_depth = -1;  // inside an annotation or a nested table: none of it is cell text
    while (true) {
      const auto more = xml.next();
      if (!more) return damaged(more.error());
      if (!*more) return damaged("foglio troncato");
      const int type = xml.type();
      if (skip_depth >= 0) {
        if (type == XML_READER_TYPE_END_ELEMENT && xml.depth() == skip_depth) skip_depth = -1;
        continue;
      }
      if (type == XML_READER_TYPE_ELEMENT) {
        const auto name = xml.local_name();
        const bool empty = xml.is_empty_element();
        if (in_cell) {
          if (name == "annotation" || name == "table" || name == "note") {
            if (!empty) skip_depth = xml.depth();
          } else if (name == "p" || name == "h") {
            if (paragraphs++ > 0 && !has_text_value) cell.text += '\n';
            if (!empty) ++open_paragraphs;
          } else if (name == "s" && !has_text_value) {
            std::uint64_t count = 1;
            xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
              if (attribute == "c") count = repeat_count(text);
            });
            cell.text.append(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)), ' ');
          } else if (name == "tab" && !has_text_value) {
            cell.text += '\t';
          } else if (name == "line-break" && !has_text_value) {
            cell.text += '\n';
          }
          // A cell's text can come in any number of pieces (a space repeated 1024 times by each
          // <text:s text:c="1024"/>): the bound is checked as it grows.
          if (cell.text.size() > guard_.limits().cell_bytes) return damaged(guard_.cell_too_large());
          continue;
        }
        if (name == "table-row") {
          if (stop.stop_requested()) return stopped();
          row_repeat = 1;
          xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
            if (attribute == "number-rows-repeated") row_repeat = repeat_count(text);
          });
          column = 0;
          cells.clear();
          in_row = !empty;
          if (empty) row += row_repeat;
        } else if (in_row && (name == "table-cell" || name == "covered-table-cell")) {
          cell = OwnedCell{};
          cell_repeat = 1;
          has_text_value = error_value = formula_number = false;
          paragraphs = open_paragraphs = 0;
          std::string_view value_type;
          std::string value, date, time, boolean, string;
          bool has_string = false, formula = false;
          xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
            if (attribute == "number-columns-repeated") cell_repeat = repeat_count(text);
            else if (attribute == "value-type") {
              // office:value-type; LibreOffice adds calcext:value-type="error" for error results.
              if (text == "error") error_value = true;
              else if (value_type.empty()) value_type = text == "float" ? "float" : text == "percentage" ? "float"
                                                      : text == "currency" ? "float" : text == "date" ? "date"
                                                      : text == "time" ? "time" : text == "boolean" ? "boolean"
                                                      : text == "string" ? "string" : "";
            } else if (attribute == "value") value = text;
            else if (attribute == "formula") formula = true;
            else if (attribute == "date-value") date = text;
            else if (attribute == "time-value") time = text;
            else if (attribute == "boolean-value") boolean = text;
            else if (attribute == "string-value") {
              string = text;
              has_string = true;
            }
          });
          if (error_value) {
            cell.type = CellType::Error;  // its code is the cell's text
          } else if (value_type == "float") {
            double number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (error == std::errc() && end == value.data() + value.size()) {
              cell.type = CellType::Number;
              cell.number = number;
              // Excel writes an error result as the number 0 showing the error's code: the
              // shown text decides, once read.
              has_text_value = !formula;
              formula_number = formula;
            } else {
              cell.type = CellType::Text;
            }
          } else if (value_type == "date" || value_type == "time") {
            cell.type = CellType::DateText;
            cell.text = value_type == "date" ? date : time;
            has_text_value = true;
          } else if (value_type == "boolean") {
            cell.type = CellType::Boolean;
            cell.boolean = boolean == "true" || boolean == "1";
            has_text_value = true;
          } else {
            // A string, or a cell without a type whose paragraphs may still hold text.
            cell.type = CellType::Text;
            if (has_string) {
              cell.text = std::move(string);
              has_text_value = true;
            }
          }
          if (cell.text.size() > guard_.limits().cell_bytes) return damaged(guard_.cell_too_large());
          in_cell = !empty;
          if (empty) {
            const auto added = add_cell(cells, column, cell_repeat, std::move(cell));
            if (!added) return added;
          }
        }
      } else if (type == XML_READER_TYPE_END_ELEMENT) {
        const auto name = xml.local_name();
        if (in_cell && (name == "p" || name == "h")) {
          if (open_paragraphs > 0) --open_paragraphs;
        } else if (in_cell && (name == "table-cell" || name == "covered-table-cell")) {
          in_cell = false;
          if (formula_number) {
            if (is_error_code(cell.text)) cell.type = CellType::Error;
            else cell.text.clear();
          }
          const auto added = add_cell(cells, column, cell_repeat, std::move(cell));
          if (!added) return added;
        } else if (in_row && name == "table-row") {
          in_row = false;
          const auto emitted = emit_rows(cells, row, row_repeat, sink, guard_);
          if (!emitted) return emitted;
        } else if (name == "table" && xml.depth() == table_depth) {
          return {};
        }
      } else if (in_cell && !has_text_value && open_paragraphs > 0 && xml.is_text()) {
        cell.text += xml.value();
        if (cell.text.size() > guard_.limits().cell_bytes) return damaged(guard_.cell_too_large());
      }
    }
  }

  static std::expected<void, ReadError> add_cell(std::vector<RowCell>& cells, std::uint64_t& column,
                                                 std::uint64_t repeat, OwnedCell cell) {
    const bool has_value = cell.type != CellType::Empty && !(cell.type == CellType::Text && cell.text.empty()) &&
                           !(cell.type == CellType::Error && cell.text.empty());
    if (has_value) {
      if (column >= max_columns || repeat > max_columns - column) return damaged("colonna oltre il limite del foglio");
      cells.push_back({static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(repeat), std::move(cell)});
    }
    // Empty cells may be repeated to the end of the largest sheet and past it: they only move on.
    column = repeat > (1ull << 40) ? (1ull << 40) : column + repeat;
    return {};
  }

  // The row's cells, once per repetition of the row. A row without values only moves on.
  // The copies that repeats add (past the one cell the file writes) count against the guard's
  // bound, before any is handed on.
  static std::expected<void, ReadError> emit_rows(const std::vector<RowCell>& cells, std::uint64_t& row,
                                                  std::uint64_t repeat, CellSink& sink, Guard& guard) {
    if (cells.empty()) {
      row = repeat > (1ull << 40) ? (1ull << 40) : row + repeat;
      return {};
    }
    if (row >= max_rows || repeat > max_rows - row) return damaged("riga oltre il limite del foglio");
    std::uint64_t per_row = 0;  // at most max_columns each, so no overflow below
    for (const auto& cell : cells) per_row += cell.repeat;
    if (!guard.add_repeated(per_row * repeat - cells.size())) return damaged(guard.exceeded());
    for (std::uint64_t r = 0; r < repeat; ++r, ++row) {
      for (const auto& cell : cells) {
        const Cell view = cell.value.view();
        for (std::uint32_t c = 0; c < cell.repeat; ++c) {
          if (!sink.cell(static_cast<std::uint32_t>(row), cell.column + c, view)) return refused();
        }
      }
    }
    return {};
  }

  std::unique_ptr<ZipArchive> archive_;
  Guard& guard_;
  std::optional<std::vector<std::string>> names_;
  std::unique_ptr<XmlStream> stream_;
  std::size_t next_table_ = 0;  // the stream is before the start of this table
  bool pending_ = false;        // the stream's current node has not been looked at yet
};

}  // namespace

OpenResult open_ods(std::string_view bytes, Guard& guard) {
  auto archive = ZipArchive::open(bytes, guard);
  if (!archive || !archive->has(content_part)) return not_this_format();
  if (archive->has("mimetype")) {
    const auto mimetype = archive->read_small("mimetype", 4096);
    if (mimetype && mimetype->find("opendocument.spreadsheet") == std::string::npos) return not_this_format();
  }
  // The content is read as the sheets are: its damage is reported then.
  return std::make_unique<OdsReader>(std::move(archive), guard);
}

}  // namespace corvia::spreadsheet
