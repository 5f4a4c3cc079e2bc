// Binary workbooks (xlsb): the package of xlsx with its parts as BIFF12 records. A record is a
// type and a size, each a little-endian base-128 number, then its bytes.

#include <algorithm>
#include <cstring>
#include <utility>

#include "documents/spreadsheet/containers.hpp"
#include "documents/spreadsheet/formats.hpp"
#include "documents/spreadsheet/package.hpp"

namespace corvia::spreadsheet {
namespace {

// Record types (the names are those of the format's documentation).
enum : std::uint32_t {
  BrtRowHdr = 0x00,
  BrtCellBlank = 0x01,
  BrtCellRk = 0x02,
  BrtCellError = 0x03,
  BrtCellBool = 0x04,
  BrtCellReal = 0x05,
  BrtCellSt = 0x06,
  BrtCellIsst = 0x07,
  BrtFmlaString = 0x08,
  BrtFmlaNum = 0x09,
  BrtFmlaBool = 0x0A,
  BrtFmlaError = 0x0B,
  // The short forms leave out the column: it is the one after the previous cell's.
  BrtShortBlank = 0x0C,
  BrtShortRk = 0x0D,
  BrtShortError = 0x0E,
  BrtShortBool = 0x0F,
  BrtShortReal = 0x10,
  BrtShortSt = 0x11,
  BrtShortIsst = 0x12,
  BrtSSTItem = 0x13,
  BrtCellRString = 0x3E,
  BrtBundleSh = 0x9C,
  BrtFmt = 0x2C,
  BrtXF = 0x2F,
  BrtBeginCellXFs = 0x269,
  BrtEndCellXFs = 0x26A,
  BrtEndSheetData = 0x92,
};

// Reads records from a zip entry. A record's bytes are gathered as they arrive, so a size that
// claims more than the entry holds ends in an error, never in an allocation of that size.
class RecordReader {
 public:
  RecordReader(ZipEntry entry, Guard& guard) : entry_(std::move(entry)), guard_(guard) {}

  // true with a record, false at the end of the part.
  std::expected<bool, std::string> next(std::uint32_t& type, std::string_view& body) {
    std::uint32_t value = 0;
    for (int i = 0; i < 2; ++i) {
      const auto byte = get();
      if (!byte) return std::unexpected(byte.error());
      if ((*byte) < 0) {
        if (i == 0) return false;
        return std::unexpected(std::string("record troncato"));
      }
      value |= static_cast<std::uint32_t>((*byte) & 0x7F) << (7 * i);
      if (!((*byte) & 0x80)) break;
    }
    type = value;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = get();
      if (!byte) return std::unexpected(byte.error());
      if ((*byte) < 0) return std::unexpected(std::string("record troncato"));
      size |= static_cast<std::uint32_t>((*byte) & 0x7F) << (7 * i);
      if (!((*byte) & 0x80)) break;
    }
    if (size > guard_.limits().record_bytes) return std::unexpected(guard_.record_too_large());
    const auto filled = fill(size);
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return std::unexpected(std::string("record troncato"));
    body = std::string_view(buffer_.data() + position_, size);
    position_ += size;
    return true;
  }

 private:
  // Makes `size` bytes available from position_; false when the entry ends first.
  std::expected<bool, std::string> fill(std::size_t size) {
    if (end_ - position_ >= size) return true;
    if (position_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
      end_ -= position_;
      position_ = 0;
    }
    while (end_ < size) {
      const std::size_t chunk = std::max<std::size_t>(65536, std::min<std::size_t>(size - end_, 1u << 20));
      if (buffer_.size() < end_ + chunk) buffer_.resize(end_ + chunk);
      const auto got = entry_.read(buffer_.data() + end_, chunk);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return false;
      end_ += *got;
    }
    return true;
  }
  std::expected<int, std::string> get() {
    const auto filled = fill(1);
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return -1;
    return static_cast<unsigned char>(buffer_[position_++]);
  }

  ZipEntry entry_;
  Guard& guard_;
  std::string buffer_;
  std::size_t position_ = 0, end_ = 0;
};

std::uint32_t u32(std::string_view body, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, body.data() + at, 4);
  return value;  // little-endian files on a little-endian machine
}

// An XLWideString at `at`: a count of UTF-16 units, then the units. Appends it, and returns the
// offset after it, or nullopt when it runs past the record.
std::optional<std::size_t> wide_string(std::string_view body, std::size_t at, std::string& out) {
  if (body.size() < at + 4) return std::nullopt;
  const std::uint32_t units = u32(body, at);
  if (units > (body.size() - at - 4) / 2) return std::nullopt;
  append_utf16le(reinterpret_cast<const unsigned char*>(body.data() + at + 4), units, out);
  return at + 4 + std::size_t{units} * 2;
}

class XlsbReader final : public PackageReader {
 public:
  using PackageReader::PackageReader;

  std::expected<void, ReadError> read_sheet(std::size_t sheet, CellSink& sink, const std::stop_token& stop) override {
    if (sheet >= parts_.size()) return damaged("foglio inesistente");
    if (parts_[sheet].empty()) return damaged("foglio «" + names_[sheet] + "» senza contenuto nel pacchetto");
    auto entry = archive_->open_entry(parts_[sheet]);
    if (!entry) return damaged(entry.error());
    RecordReader records(std::move(*entry), guard_);
    std::uint32_t row = 0, next_column = 0;
    std::string text;
    while (true) {
      std::uint32_t type = 0;
      std::string_view body;
      const auto more = records.next(type, body);
      if (!more) return damaged("foglio «" + names_[sheet] + "»: " + more.error());
      if (!*more || type == BrtEndSheetData) break;
      if (type == BrtRowHdr) {
        if (stop.stop_requested()) return stopped();
        if (body.size() < 4) return damaged("riga danneggiata");
        row = u32(body, 0);
        next_column = 0;
        if (row >= max_rows) return damaged("riga oltre il limite del foglio");
        continue;
      }
      if (type > BrtShortIsst && type != BrtCellRString) continue;
      const bool short_form = type >= BrtShortBlank;
      // A cell record begins with its column (not in the short forms) and its style.
      const std::size_t at = short_form ? 4 : 8;
      if (body.size() < at) return damaged("cella danneggiata");
      const std::uint32_t column = short_form ? next_column : u32(body, 0);
      if (column >= max_columns) return damaged("colonna oltre il limite del foglio");
      next_column = column + 1;
      if (short_form) type -= BrtShortBlank - BrtCellBlank;  // the same values as the long forms
      Cell cell;
      switch (type) {
        case BrtCellRk:
          if (body.size() < at + 4) return damaged("cella danneggiata");
          cell = rk_cell(u32(body, at));
          break;
        case BrtCellError:
        case BrtFmlaError:
          if (body.size() < at + 1) return damaged("cella danneggiata");
          cell.type = CellType::Error;
          cell.text = error_code_text(static_cast<std::uint8_t>(body[at]));
          break;
        case BrtCellBool:
        case BrtFmlaBool:
          if (body.size() < at + 1) return damaged("cella danneggiata");
          cell.type = CellType::Boolean;
          cell.boolean = body[at] != 0;
          break;
        case BrtCellReal:
        case BrtFmlaNum:
          if (body.size() < at + 8) return damaged("cella danneggiata");
          cell.type = CellType::Number;
          std::memcpy(&cell.number, body.data() + at, 8);
          break;
        case BrtCellSt:
        case BrtFmlaString:
        case BrtCellRString: {
          text.clear();
          // A rich string has one byte of flags before its text.
          if (!wide_string(body, type == BrtCellRString ? at + 1 : at, text)) return damaged("testo di cella danneggiato");
          if (text.size() > guard_.limits().cell_bytes) return damaged(guard_.cell_too_large());
          cell.type = CellType::Text;
          cell.text = text;
          break;
        }
        case BrtCellIsst: {
          if (body.size() < at + 4) return damaged("cella danneggiata");
          const std::uint32_t index = u32(body, at);
          if (index >= strings_.size()) return damaged("indice di stringa condivisa non valido");
          cell.type = CellType::Text;
          cell.text = strings_.at(index);
          break;
        }
        default:
          continue;  // blank
      }
      // The style is the low 24 bits after the column.
      mark_date(cell, date_styles_, u32(body, at - 4) & 0xFFFFFF);
      if (!sink.cell(row, column, cell)) return refused();
    }
    return {};
  }
};

// Which cell styles (the BrtXF records between BrtBeginCellXFs and BrtEndCellXFs) show a date.
// The styles only tell dates from numbers, whose text is the same: a damaged part gives none.
std::vector<bool> read_date_styles(const ZipArchive& archive, std::string_view part, Guard& guard) {
  std::vector<bool> date_styles;
  auto entry = archive.open_entry(part);
  if (!entry) return date_styles;
  RecordReader records(std::move(*entry), guard);
  std::vector<std::pair<std::uint16_t, std::string>> codes;
  bool in_cell_formats = false;
  while (true) {
    std::uint32_t type = 0;
    std::string_view body;
    const auto more = records.next(type, body);
    if (!more || !*more) break;
    if (type == BrtFmt && body.size() >= 2) {
      std::string code;
      if (wide_string(body, 2, code)) codes.emplace_back(static_cast<std::uint16_t>(static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8)), std::move(code));
    } else if (type == BrtBeginCellXFs) {
      in_cell_formats = true;
    } else if (type == BrtEndCellXFs) {
      in_cell_formats = false;
    } else if (type == BrtXF && in_cell_formats && body.size() >= 4) {
      const auto format = static_cast<std::uint16_t>(static_cast<unsigned char>(body[2]) | (static_cast<unsigned char>(body[3]) << 8));
      std::string_view code;
      for (const auto& [id, known] : codes) {
        if (id == format) code = known;
      }
      date_styles.push_back(is_date_format(format, code));
    }
  }
  return date_styles;
}

}  // namespace

OpenResult open_xlsb(std::string_view bytes, Guard& guard) {
  auto archive = ZipArchive::open(bytes, guard);
  if (!archive) return not_this_format();
  const std::string workbook = office_document_part(*archive).value_or("xl/workbook.bin");
  if (workbook.size() < 4 || workbook.substr(workbook.size() - 4) != ".bin" || !archive->has(workbook)) {
    return not_this_format();
  }
  auto relationships = read_relationships(*archive, workbook);
  if (!relationships) return broken(relationships.error());

  std::vector<std::string> names, parts;
  {
    auto entry = archive->open_entry(workbook);
    if (!entry) return broken(entry.error());
    RecordReader records(std::move(*entry), guard);
    while (true) {
      std::uint32_t type = 0;
      std::string_view body;
      const auto more = records.next(type, body);
      if (!more) return broken("cartella di lavoro danneggiata: " + more.error());
      if (!*more) break;
      if (type != BrtBundleSh) continue;
      // State and tab id, then the relationship id (null when the count is 0xFFFFFFFF), then the name.
      std::string id, name;
      if (body.size() < 12) return broken("elenco dei fogli danneggiato");
      std::optional<std::size_t> at = 12;
      if (u32(body, 8) != 0xFFFFFFFFu) at = wide_string(body, 8, id);
      if (at) at = wide_string(body, *at, name);
      if (!at) return broken("elenco dei fogli danneggiato");
      std::string part;
      for (const auto& relationship : *relationships) {
        if (relationship.id == id) part = relationship.target;
      }
      names.push_back(std::move(name));
      parts.push_back(std::move(part));
    }
  }
  if (!distinct(parts)) return broken("due fogli con lo stesso contenuto nel pacchetto");
  SharedStrings strings;
  for (const auto& relationship : *relationships) {
    if (!type_ends_with(relationship.type, "sharedStrings") || !archive->has(relationship.target)) continue;
    auto entry = archive->open_entry(relationship.target);
    if (!entry) return broken(entry.error());
    strings.reserve(archive->declared_size(relationship.target), guard.limits());
    RecordReader records(std::move(*entry), guard);
    std::string text;
    while (true) {
      std::uint32_t type = 0;
      std::string_view body;
      const auto more = records.next(type, body);
      if (!more) return broken("stringhe condivise danneggiate: " + more.error());
      if (!*more) break;
      if (type != BrtSSTItem) continue;
      text.clear();
      if (!wide_string(body, 1, text)) return broken("stringhe condivise danneggiate");
      if (text.size() > guard.limits().cell_bytes) return broken(guard.cell_too_large());
      if (!strings.add(text, guard)) return broken(guard.exceeded());
    }
    break;
  }
  std::vector<bool> date_styles;
  for (const auto& relationship : *relationships) {
    if (!type_ends_with(relationship.type, "styles") || !archive->has(relationship.target)) continue;
    date_styles = read_date_styles(*archive, relationship.target, guard);
    break;
  }
  return std::make_unique<XlsbReader>(guard, std::move(archive), std::move(names), std::move(parts), std::move(strings),
                                      std::move(date_styles));
}

}  // namespace corvia::spreadsheet
