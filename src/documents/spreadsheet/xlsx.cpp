// Office Open XML workbooks (xlsx, xlsm): the workbook part lists the sheets, each sheet part is
// read as a stream of <row> and <c> elements with libxml2's xmlTextReader.

#include <charconv>
#include <utility>

#include "documents/spreadsheet/containers.hpp"
#include "documents/spreadsheet/formats.hpp"
#include "documents/spreadsheet/package.hpp"

namespace corvia::spreadsheet {
namespace {

// Only the text's letters A–Z are lowered, so the suffix must be given in lowercase:
// "Workbook.XML" matches ".xml", but the suffix ".XML" never matches anything. An empty suffix
// always matches.
bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Only space, tab, CR and LF are removed, from both ends. An empty or all-blank text gives an
// empty view, so "  12\n" becomes "12" and " \n" becomes "".
std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Adds one entry per <si>, in document order, so a cell's index n refers to the n-th item. The
// text of an item is every <t> inside it joined together, rich-text runs included, but not the
// readings under <rPh>. Escapes are decoded once, on the joined text.
std::expected<void, std::string> read_shared_strings(const ZipArchive& archive, std::string_view part,
                                                     SharedStrings& strings, Guard& guard) {
  const std::uint64_t cell_bytes = guard.limits().cell_bytes;
  strings.reserve(archive.declared_size(part), guard.limits());
  auto opened = XmlStream::open(archive, part);
  if (!opened) return std::unexpected(opened.error());
  XmlStream& xml = **opened;
  std::string current;
  bool in_item = false, in_text = false, in_phonetic = false;
  while (true) {
    const auto more = xml.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (xml.is_start()) {
      const auto name = xml.local_name();
      if (name == "si") {
        current.clear();
        in_item = !xml.is_empty_element();
        // An empty <si/> has no end tag in the reader's stream, so it is added here as an empty
        // string. Otherwise every later index would shift by one.
        if (!in_item && !strings.add({}, guard)) return std::unexpected(guard.exceeded());
      } else if (name == "rPh") {
        // Phonetic readings (furigana) are not part of the text.
        in_phonetic = !xml.is_empty_element();
      } else if (name == "t") {
        // An empty <t/> leaves in_text false and adds nothing, and a <t> outside an item or under
        // <rPh> is ignored.
        in_text = in_item && !in_phonetic && !xml.is_empty_element();
      }
    } else if (xml.is_end()) {
      const auto name = xml.local_name();
      if (name == "t") {
        in_text = false;
      } else if (name == "rPh") {
        in_phonetic = false;
      } else if (name == "si" && in_item) {
        decode_ooxml_escapes(current);
        if (!strings.add(current, guard)) return std::unexpected(guard.exceeded());
        in_item = false;
      }
    } else if (in_text && xml.is_text()) {
      current += xml.value();
      // The limit is checked as each text node arrives, so an oversized item fails before it is
      // complete.
      if (current.size() > cell_bytes) return std::unexpected(guard.cell_too_large());
    }
  }
  return {};
}

// Which cell styles (the xf elements of cellXfs, in order) show their number as a date.
std::expected<std::vector<bool>, std::string> read_date_styles(const ZipArchive& archive, std::string_view part) {
  auto opened = XmlStream::open(archive, part);
  if (!opened) return std::unexpected(opened.error());
  XmlStream& xml = **opened;
  std::vector<std::pair<std::uint32_t, std::string>> codes;
  std::vector<bool> date_styles;
  bool in_cell_formats = false;
  while (true) {
    const auto more = xml.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The end of cellXfs is checked before the start-only filter below. The xf elements of
    // cellStyleXfs are skipped because only cellXfs sets in_cell_formats.
    if (xml.is_end() && xml.local_name() == "cellXfs") {
      in_cell_formats = false;
      continue;
    }
    if (!xml.is_start()) continue;
    const auto name = xml.local_name();
    if (name == "cellXfs") {
      in_cell_formats = !xml.is_empty_element();
    } else if (name == "numFmt" || (name == "xf" && in_cell_formats)) {
      std::uint32_t id = 0;
      std::string code;
      xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
        // A numFmtId that fails to parse leaves id at 0, as does a missing one.
        if (attribute == "numFmtId") std::from_chars(text.data(), text.data() + text.size(), id);
        else if (attribute == "formatCode") code = text;
      });
      if (name == "numFmt") {
        codes.emplace_back(id, std::move(code));
        continue;
      }
      // The search does not stop at the first match, so when two numFmt share an id, the later
      // code wins.
      for (const auto& [known, known_code] : codes) {
        if (known == id) code = known_code;
      }
      date_styles.push_back(is_date_format(id, code));
    }
  }
  return date_styles;
}

class XlsxReader final : public PackageReader {
 public:
  using PackageReader::PackageReader;

  // Works as a state machine over one pass of the sheet. A <row> or <c> without r takes the
  // position after the previous one. A cell is emitted only at its end tag, and only if it had a
  // <v> or an inline <t>. The stop token is checked once per row.
  std::expected<void, ReadError> read_sheet(std::size_t sheet, CellSink& sink, const std::stop_token& stop) override {
    if (sheet >= parts_.size()) return damaged("foglio inesistente");
    if (parts_[sheet].empty()) return damaged("foglio «" + names_[sheet] + "» senza contenuto nel pacchetto");
    auto opened = XmlStream::open(*archive_, parts_[sheet]);
    if (!opened) return damaged(opened.error());
    XmlStream& xml = **opened;

    std::uint32_t row = 0, next_row = 0, column = 0, next_column = 0, style = 0;
    std::string type, value, reference;
    bool in_cell = false, in_value = false, in_inline = false, in_text = false, in_phonetic = false, has_value = false;
    while (true) {
      const auto more = xml.next();
      if (!more) return damaged(more.error());
      if (!*more) break;
      if (xml.is_start()) {
        const auto name = xml.local_name();
        if (name == "c") {
          reference.clear();
          type.clear();
          // A cell without s gets style 0, not the previous cell's style.
          style = 0;
          xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
            if (attribute == "r") reference = text;
            else if (attribute == "t") type = text;
            else if (attribute == "s") std::from_chars(text.data(), text.data() + text.size(), style);
          });
          column = next_column;
          if (!reference.empty()) {
            const auto at = parse_reference(reference);
            if (!at) return damaged("riferimento di cella non valido: " + reference);
            column = at->column;
            // A reference whose row differs from the current one moves the current row. The next
            // <row> without r then follows it.
            if (at->row && *at->row != row) {
              row = *at->row;
              next_row = row + 1;
            }
          }
          if (column >= max_columns) return damaged("colonna oltre il limite del foglio");
          next_column = column + 1;
          value.clear();
          has_value = false;
          // An empty <c/> never sets in_cell. It has no end tag and no value, so nothing is
          // emitted for it.
          in_cell = !xml.is_empty_element();
        } else if (name == "row") {
          if (stop.stop_requested()) return stopped();
          // Without r, the row follows the previous one. After <row r="5"> (row 4), a bare <row>
          // becomes row 5.
          row = next_row;
          xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
            if (attribute != "r") return;
            std::uint32_t number = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            // The r value must be all digits, from 1 to max_rows. Anything else, like "0" or "7a",
            // sets the sentinel max_rows. The lambda cannot return an error itself, so the check
            // after it rejects the row.
            if (error == std::errc() && end == text.data() + text.size() && number >= 1 && number <= max_rows) {
              row = number - 1;
            } else {
              row = max_rows;  // refused below
            }
          });
          if (row >= max_rows) return damaged("riga oltre il limite del foglio");
          next_row = row + 1;
          next_column = 0;
        } else if (in_cell && !xml.is_empty_element()) {
          if (name == "v") {
            in_value = has_value = true;
          } else if (name == "is") {
            in_inline = true;
          } else if (name == "rPh") {
            in_phonetic = true;
          } else if (name == "t" && in_inline && !in_phonetic) {
            in_text = has_value = true;
          }
        } else if (in_cell && name == "t" && in_inline) {
          has_value = true;  // <t/>: an empty inline string
        }
      } else if (xml.is_end()) {
        const auto name = xml.local_name();
        if (name == "c" && in_cell) {
          // Every flag is cleared here, so a <v> or <is> left open cannot leak text into the next
          // cell.
          in_cell = in_value = in_inline = in_text = in_phonetic = false;
          if (has_value) {
            const auto emitted = emit(row, column, type, style, value, sink);
            if (!emitted) return std::unexpected(emitted.error());
          }
        } else if (name == "v") {
          in_value = false;
        } else if (name == "t") {
          in_text = false;
        } else if (name == "is") {
          in_inline = false;
        } else if (name == "rPh") {
          in_phonetic = false;
        } else if (name == "sheetData") {
          // Stopping at the end of sheetData skips parsing the rest of the part.
          break;  // what follows (merged cells, page set-up) holds no values
        }
      } else if ((in_value || in_text) && xml.is_text()) {
        // A value may arrive as several text nodes, so they are appended.
        value += xml.value();
        if (value.size() > guard_.limits().cell_bytes) return damaged(guard_.cell_too_large());
      }
    }
    return {};
  }

 private:
  // The t attribute chooses the cell kind; any other or missing t is read as a number. For
  // example, t="s" with " 3 " trims to "3", which must parse whole and be below the count of
  // shared strings. An empty numeric value emits nothing. Only numbers are marked as dates through
  // their style.
  std::expected<void, ReadError> emit(std::uint32_t row, std::uint32_t column, std::string_view type,
                                      std::uint32_t style, std::string& value, CellSink& sink) const {
    Cell cell;
    if (type == "s") {
      const auto text = trim(value);
      std::size_t index = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
      if (error != std::errc() || end != text.data() + text.size() || index >= strings_.size()) {
        return damaged("indice di stringa condivisa non valido: " + value);
      }
      cell.type = CellType::Text;
      cell.text = strings_.at(index);
    } else if (type == "str" || type == "inlineStr") {
      decode_ooxml_escapes(value);
      cell.type = CellType::Text;
      cell.text = value;
    } else if (type == "b") {
      const auto text = trim(value);
      cell.type = CellType::Boolean;
      // Only "1" or "true" give true; any other text, "0" included, gives false.
      cell.boolean = text == "1" || text == "true";
    } else if (type == "e") {
      cell.type = CellType::Error;
      cell.text = trim(value);
    } else if (type == "d") {
      cell.type = CellType::DateText;
      cell.text = trim(value);
    } else {
      const auto text = trim(value);
      if (text.empty()) return {};
      double number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole trimmed text must parse: "12abc" stops early and so stays text.
      if (error == std::errc() && end == text.data() + text.size()) {
        cell.type = CellType::Number;
        cell.number = number;
        mark_date(cell, date_styles_, style);
      } else {
        cell.type = CellType::Text;  // not a number after all: keep what the file says
        cell.text = text;
      }
    }
    if (!sink.cell(row, column, cell)) return refused();
    return {};
  }
};

}  // namespace

// A missing or unreadable zip means another format. Otherwise the workbook part, found through
// office_document_part or the default path, must end in ".xml" and exist. Sheets are listed in
// order from <sheet> elements, and each sheet's part comes from its relationship id. The first
// shared-strings and styles parts that exist are read; damage in the first is fatal, damage in the
// second is not.
OpenResult open_xlsx(std::string_view bytes, Guard& guard) {
  auto archive = ZipArchive::open(bytes, guard);
  if (!archive) return not_this_format();
  const std::string workbook = office_document_part(*archive).value_or("xl/workbook.xml");
  if (!ends_with_ascii_case(workbook, ".xml") || !archive->has(workbook)) return not_this_format();

  auto relationships = read_relationships(*archive, workbook);
  if (!relationships) return broken(relationships.error());
  std::vector<std::string> names, parts;
  {
    auto opened = XmlStream::open(*archive, workbook);
    if (!opened) return broken(opened.error());
    XmlStream& xml = **opened;
    while (true) {
      const auto more = xml.next();
      if (!more) return broken(more.error());
      if (!*more) break;
      if (xml.is_start() && xml.local_name() == "sheet") {
        std::string name, id;
        xml.for_each_attribute([&](std::string_view attribute, std::string_view text) {
          if (attribute == "name") name = text;
          else if (attribute == "id") id = text;
        });
        std::string part;
        for (const auto& relationship : *relationships) {
          // A sheet whose id matches no relationship keeps an empty part, which read_sheet
          // rejects. If ids repeat, the last match wins.
          if (relationship.id == id) part = relationship.target;
        }
        names.push_back(std::move(name));
        parts.push_back(std::move(part));
      } else if (xml.is_end() && xml.local_name() == "sheets") {
        // Reading ends at </sheets>, so the rest of the workbook part is not parsed.
        break;
      }
    }
  }
  if (!distinct(parts)) return broken("due fogli con lo stesso contenuto nel pacchetto");
  SharedStrings strings;
  for (const auto& relationship : *relationships) {
    if (!type_ends_with(relationship.type, "sharedStrings") || !archive->has(relationship.target)) continue;
    const auto read = read_shared_strings(*archive, relationship.target, strings, guard);
    if (!read) return broken(read.error());
    break;
  }
  std::vector<bool> date_styles;
  for (const auto& relationship : *relationships) {
    if (!type_ends_with(relationship.type, "styles") || !archive->has(relationship.target)) continue;
    // The styles only tell dates from numbers, whose text is the same: damaged ones are let be.
    auto read = read_date_styles(*archive, relationship.target);
    if (read) date_styles = std::move(*read);
    break;
  }
  return std::make_unique<XlsxReader>(guard, std::move(archive), std::move(names), std::move(parts), std::move(strings),
                                      std::move(date_styles));
}

}  // namespace corvia::spreadsheet
