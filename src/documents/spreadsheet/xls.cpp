// Legacy binary workbooks (xls): a BIFF8 stream (BIFF5/7 too) named "Workbook" ("Book") inside an
// OLE2 compound file, opened with libgsf. The workbook globals come first (sheet list, shared
// strings), then one substream per sheet at the offset the sheet list gives. Records are read
// in chunks from the stream, never the whole stream at once.

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "documents/spreadsheet/formats.hpp"

namespace corvia::spreadsheet {

void init_gsf() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    // libgsf warns on stderr about each oddity of a damaged container; the reader's own
    // message already says what went wrong.
    for (const char* domain : {"libgsf", "libgsf:msole"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
}

namespace {

enum : std::uint16_t {
  FORMULA = 0x0006,
  EOF_ = 0x000A,
  FILEPASS = 0x002F,
  XF = 0x00E0,
  FORMAT = 0x041E,
  CONTINUE = 0x003C,
  CODEPAGE = 0x0042,
  BOUNDSHEET = 0x0085,
  MULRK = 0x00BD,
  SST = 0x00FC,
  LABELSST = 0x00FD,
  RSTRING = 0x00D6,
  NUMBER = 0x0203,
  LABEL = 0x0204,
  BOOLERR = 0x0205,
  STRING = 0x0207,
  RK = 0x027E,
  BOF = 0x0809,
};

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using InputPtr = std::unique_ptr<GsfInput, GObjectUnref>;
using InfilePtr = std::unique_ptr<GsfInfile, GObjectUnref>;

std::uint16_t u16(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) | (static_cast<unsigned char>(data[at + 1]) << 8));
}
std::uint32_t u32(const std::string& data, std::size_t at) {
  return u16(data, at) | (static_cast<std::uint32_t>(u16(data, at + 2)) << 16);
}

// One record with the CONTINUE records that follow it appended; `breaks` are the offsets where
// each CONTINUE began (a string's characters resume there after a byte of flags).
struct Record {
  std::uint16_t type = 0;
  std::string data;
  std::vector<std::size_t> breaks;
};

// Reads records from the BIFF stream through a buffer. A record holds at most 65,535 bytes by
// its own header, and never more than the stream still has.
class RecordStream {
 public:
  RecordStream(GsfInput* input, Guard& guard) : input_(input), guard_(guard) {}

  bool seek(std::uint64_t offset) {
    if (offset >= static_cast<std::uint64_t>(gsf_input_size(input_))) return false;
    if (gsf_input_seek(input_, static_cast<gsf_off_t>(offset), G_SEEK_SET)) return false;
    position_ = end_ = 0;
    return true;
  }

  // true with a record, false at the end of the stream.
  std::expected<bool, std::string> next(Record& record) {
    if (!fill(4)) {
      if (end_ == position_) return false;
      return std::unexpected(std::string("record troncato"));
    }
    record.type = peek16(0);
    const std::uint16_t length = peek16(2);
    position_ += 4;
    if (!fill(length)) return std::unexpected(std::string("record troncato"));
    record.data.assign(reinterpret_cast<const char*>(buffer_.data() + position_), length);
    record.breaks.clear();
    position_ += length;
    while (fill(4) && peek16(0) == CONTINUE) {
      const std::uint16_t more = peek16(2);
      if (record.data.size() + more > guard_.limits().record_bytes) return std::unexpected(guard_.record_too_large());
      position_ += 4;
      if (!fill(more)) return std::unexpected(std::string("record troncato"));
      record.breaks.push_back(record.data.size());
      record.data.append(reinterpret_cast<const char*>(buffer_.data() + position_), more);
      position_ += more;
    }
    return true;
  }

 private:
  std::uint16_t peek16(std::size_t at) const {
    return static_cast<std::uint16_t>(buffer_[position_ + at] | (buffer_[position_ + at + 1] << 8));
  }
  bool fill(std::size_t size) {
    if (end_ - position_ >= size) return true;
    std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
    end_ -= position_;
    position_ = 0;
    const auto remaining = static_cast<std::size_t>(std::max<gsf_off_t>(gsf_input_remaining(input_), 0));
    if (end_ + remaining < size) {
      // Keep what there is, so that the caller can tell a clean end from a cut record.
      if (remaining > 0 && gsf_input_read(input_, remaining, buffer_.data() + end_)) end_ += remaining;
      return false;
    }
    const std::size_t want = std::min(remaining, buffer_.size() - end_);
    if (!gsf_input_read(input_, want, buffer_.data() + end_)) return false;
    end_ += want;
    return end_ >= size;
  }

  GsfInput* input_;
  Guard& guard_;
  // Twice the largest record with its header, so that one record and the next header fit.
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(1u << 18);
  std::size_t position_ = 0, end_ = 0;
};

// Reads through a record and its CONTINUE parts.
class RecordReader {
 public:
  RecordReader(const Record& record, std::size_t at) : record_(record), at_(at) {}

  bool u8(std::uint8_t& value) {
    if (at_ + 1 > record_.data.size()) return false;
    value = static_cast<std::uint8_t>(record_.data[at_++]);
    return true;
  }
  bool u16(std::uint16_t& value) {
    if (at_ + 2 > record_.data.size()) return false;
    value = corvia::spreadsheet::u16(record_.data, at_);
    at_ += 2;
    return true;
  }
  bool u32(std::uint32_t& value) {
    if (at_ + 4 > record_.data.size()) return false;
    value = corvia::spreadsheet::u32(record_.data, at_);
    at_ += 4;
    return true;
  }
  bool skip(std::uint64_t size) {
    if (size > record_.data.size() - at_) return false;
    at_ += static_cast<std::size_t>(size);
    return true;
  }
  [[nodiscard]] bool at_end() const { return at_ >= record_.data.size(); }

  // `count` characters, one or two bytes each as `wide` says; at a CONTINUE the width is given
  // again by a byte of flags.
  bool characters(std::size_t count, bool wide, std::string& out) {
    while (count > 0) {
      const std::size_t part_end = next_break();
      if (at_ == part_end) {
        if (at_ >= record_.data.size()) return false;
        wide = record_.data[at_++] & 1;
        continue;
      }
      const std::size_t take = std::min(count, (part_end - at_) / (wide ? 2 : 1));
      if (take == 0) return false;
      const auto* data = reinterpret_cast<const unsigned char*>(record_.data.data() + at_);
      if (wide) append_utf16le(data, take, out);
      else append_cp1252_as_latin1(data, take, out);
      at_ += take * (wide ? 2 : 1);
      count -= take;
    }
    return true;
  }

  // An XLUnicodeRichExtendedString (the strings of the shared table and of labels): count,
  // flags, optional run and extension sizes, the characters, then the runs and extension.
  bool rich_string(std::string& out, bool count_is_byte = false) {
    std::uint16_t count = 0;
    std::uint8_t flags = 0;
    if (count_is_byte) {
      std::uint8_t small = 0;
      if (!u8(small)) return false;
      count = small;
    } else if (!u16(count)) {
      return false;
    }
    if (!u8(flags)) return false;
    std::uint16_t runs = 0;
    std::uint32_t extension = 0;
    if ((flags & 0x08) && !u16(runs)) return false;
    if ((flags & 0x04) && !u32(extension)) return false;
    if (!characters(count, flags & 1, out)) return false;
    return skip(std::uint64_t{runs} * 4 + extension);
  }

 private:
  std::size_t next_break() const {
    for (const std::size_t b : record_.breaks) {
      if (b > at_) return b;
      if (b == at_) return at_;
    }
    return record_.data.size();
  }
  // The one-byte form of BIFF8 strings holds the low bytes of UTF-16 code units: Latin-1.
  static void append_cp1252_as_latin1(const unsigned char* data, std::size_t size, std::string& out) {
    for (std::size_t i = 0; i < size; ++i) append_utf8(data[i], out);
  }

  const Record& record_;
  std::size_t at_;
};

class XlsReader final : public FormatReader {
 public:
  struct Sheet {
    std::string name;
    std::uint32_t offset;
  };

  XlsReader(Guard& guard, InputPtr memory, InfilePtr container, InputPtr stream, bool biff8, std::vector<Sheet> sheets,
            std::vector<std::string> names, std::string strings_text, std::vector<std::uint32_t> string_ends,
            std::vector<bool> date_styles)
      : guard_(guard),
        memory_(std::move(memory)),
        container_(std::move(container)),
        stream_(std::move(stream)),
        biff8_(biff8),
        sheets_(std::move(sheets)),
        names_(std::move(names)),
        strings_(std::move(strings_text)),
        string_ends_(std::move(string_ends)),
        date_styles_(std::move(date_styles)) {}

  const std::vector<std::string>& sheet_names() override { return names_; }

  std::expected<void, ReadError> read_sheet(std::size_t sheet, CellSink& sink, const std::stop_token& stop) override {
    if (sheet >= sheets_.size()) return damaged("foglio inesistente");
    const std::string& name = sheets_[sheet].name;
    RecordStream records(stream_.get(), guard_);
    if (!records.seek(sheets_[sheet].offset)) return damaged("foglio «" + name + "» fuori dal file");
    Record record;
    int depth = 0;
    std::uint32_t last_row = ~0u;
    // A formula whose result is text gives it in the STRING record that follows.
    bool string_pending = false;
    std::uint16_t pending_row = 0, pending_column = 0;
    std::string text;
    auto deliver = [&](std::uint16_t row, std::uint16_t column, Cell cell, std::uint16_t style) {
      mark_date(cell, date_styles_, style);
      return sink.cell(row, column, cell);
    };
    while (true) {
      const auto more = records.next(record);
      if (!more) return damaged("foglio «" + name + "»: " + more.error());
      if (!*more) {
        if (depth == 0) return damaged("foglio «" + name + "» senza inizio");
        return {};  // a stream cut after the last cell: keep what was read
      }
      if (record.type == BOF) {
        ++depth;
        continue;
      }
      if (depth == 0) return damaged("foglio «" + name + "» senza inizio");
      if (record.type == EOF_) {
        if (--depth == 0) return {};
        continue;
      }
      if (depth != 1) continue;  // charts and other objects inside the sheet
      const std::string& data = record.data;
      if (record.type == STRING) {
        if (!string_pending) continue;
        string_pending = false;
        text.clear();
        RecordReader reader(record, 0);
        if (!read_label(reader, text)) return damaged("testo di formula danneggiato");
        if (!deliver(pending_row, pending_column, Cell{CellType::Text, text}, 0)) return refused();
        continue;
      }
      const bool is_cell = record.type == NUMBER || record.type == RK || record.type == MULRK ||
                           record.type == LABELSST || record.type == LABEL || record.type == RSTRING ||
                           record.type == BOOLERR || record.type == FORMULA;
      if (!is_cell) continue;
      string_pending = false;
      if (data.size() < 6) return damaged("cella danneggiata");
      const std::uint16_t row = u16(data, 0);
      const std::uint16_t column = u16(data, 2);
      if (row != last_row) {
        if (stop.stop_requested()) return stopped();
        last_row = row;
      }
      Cell cell;
      switch (record.type) {
        case NUMBER:
          if (data.size() < 14) return damaged("cella danneggiata");
          cell.type = CellType::Number;
          std::memcpy(&cell.number, data.data() + 6, 8);
          break;
        case RK:
          if (data.size() < 10) return damaged("cella danneggiata");
          cell = rk_cell(u32(data, 6));
          break;
        case MULRK: {
          const std::size_t count = (data.size() - 6) / 6;
          for (std::size_t i = 0; i < count; ++i) {
            if (column + i > 0xFFFF) break;
            const Cell value = rk_cell(u32(data, 4 + 6 * i + 2));
            if (!deliver(row, static_cast<std::uint16_t>(column + i), value, u16(data, 4 + 6 * i))) return refused();
          }
          continue;
        }
        case LABELSST: {
          if (data.size() < 10) return damaged("cella danneggiata");
          const std::uint32_t index = u32(data, 6);
          if (index >= string_ends_.size()) return damaged("indice di stringa condivisa non valido");
          const std::size_t begin = index == 0 ? 0 : string_ends_[index - 1];
          cell.type = CellType::Text;
          cell.text = std::string_view(strings_).substr(begin, string_ends_[index] - begin);
          break;
        }
        case LABEL:
        case RSTRING: {
          text.clear();
          RecordReader reader(record, 6);
          if (!read_label(reader, text)) return damaged("testo di cella danneggiato");
          cell.type = CellType::Text;
          cell.text = text;
          break;
        }
        case BOOLERR:
          if (data.size() < 8) return damaged("cella danneggiata");
          if (data[7]) {
            cell.type = CellType::Error;
            cell.text = error_code_text(static_cast<std::uint8_t>(data[6]));
          } else {
            cell.type = CellType::Boolean;
            cell.boolean = data[6] != 0;
          }
          break;
        case FORMULA: {
          if (data.size() < 14) return damaged("cella danneggiata");
          // The stored result: a double, or a marker 0xFFFF in its top bytes with its kind first.
          if (u16(data, 12) != 0xFFFF) {
            cell.type = CellType::Number;
            std::memcpy(&cell.number, data.data() + 6, 8);
            break;
          }
          switch (static_cast<unsigned char>(data[6])) {
            case 0:
              string_pending = true;
              pending_row = row;
              pending_column = column;
              continue;
            case 1:
              cell.type = CellType::Boolean;
              cell.boolean = data[8] != 0;
              break;
            case 2:
              cell.type = CellType::Error;
              cell.text = error_code_text(static_cast<std::uint8_t>(data[8]));
              break;
            default:
              continue;  // an empty text
          }
          break;
        }
        default:
          continue;
      }
      if (!deliver(row, column, cell, u16(data, 4))) return refused();
    }
  }

 private:
  // The text of LABEL and STRING: a 16-bit count, then (BIFF8) flags and characters, or (BIFF5)
  // bytes of the code page.
  bool read_label(RecordReader& reader, std::string& out) const {
    if (biff8_) return reader.rich_string(out);
    std::uint16_t count = 0;
    if (!reader.u16(count)) return false;
    return reader.characters(count, false, out);
  }

  Guard& guard_;
  InputPtr memory_;
  InfilePtr container_;
  InputPtr stream_;
  bool biff8_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> names_;
  std::string strings_;
  std::vector<std::uint32_t> string_ends_;
  std::vector<bool> date_styles_;  // by XF index
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

OpenResult open_xls(std::string_view bytes, Guard& guard) {
  static constexpr unsigned char ole_signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() < 512 || std::memcmp(bytes.data(), ole_signature, 8) != 0) return not_this_format();
  init_gsf();
  InputPtr memory(gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                       static_cast<gsf_off_t>(bytes.size()), FALSE));
  if (!memory) return not_this_format();
  GError* error = nullptr;
  InfilePtr container(gsf_infile_msole_new(memory.get(), &error));
  if (error) g_error_free(error);
  if (!container) return not_this_format();  // an OLE2 signature on something else

  // "Workbook" for BIFF8, "Book" for BIFF5/7; names compare without regard to case.
  InputPtr stream;
  for (const char* wanted : {"Workbook", "Book"}) {
    const int children = gsf_infile_num_children(container.get());
    for (int i = 0; i < children && !stream; ++i) {
      const char* name = gsf_infile_name_by_index(container.get(), i);
      if (name && iequals(name, wanted)) stream.reset(gsf_infile_child_by_index(container.get(), i));
    }
    if (stream) break;
  }
  if (!stream) return not_this_format();  // another OLE2 document (a .doc, a .msg)

  RecordStream records(stream.get(), guard);
  Record record;
  auto first = records.next(record);
  if (!first || !*first || record.type != BOF || record.data.size() < 4) return broken("inizio della cartella di lavoro mancante");
  const std::uint16_t version = u16(record.data, 0);
  if (version != 0x0600 && version != 0x0500) return broken("versione del formato xls non supportata");
  const bool biff8 = version == 0x0600;

  std::vector<XlsReader::Sheet> sheets;
  std::vector<std::string> names;
  std::string strings;
  std::vector<std::uint32_t> string_ends;  // the bound on the strings' bytes keeps them in 32 bits
  bool wide_names = false;  // BIFF5 with code page 1200
  std::vector<std::pair<std::uint16_t, std::string>> format_codes;
  std::vector<std::uint16_t> xf_formats;
  while (true) {
    const auto more = records.next(record);
    if (!more) return broken("cartella di lavoro danneggiata: " + more.error());
    if (!*more || record.type == EOF_) break;
    const std::string& data = record.data;
    switch (record.type) {
      case FILEPASS:
        return broken("cartella di lavoro protetta da password");
      case CODEPAGE:
        if (data.size() >= 2) wide_names = u16(data, 0) == 1200;
        break;
      case BOUNDSHEET: {
        if (data.size() < 7) return broken("elenco dei fogli danneggiato");
        const std::uint32_t offset = u32(data, 0);
        const auto kind = static_cast<unsigned char>(data[5]);
        std::string name;
        RecordReader reader(record, 6);
        bool ok;
        if (biff8) {
          std::uint8_t count = 0, flags = 0;
          ok = reader.u8(count) && reader.u8(flags) && reader.characters(count, flags & 1, name);
        } else {
          std::uint8_t count = 0;
          ok = reader.u8(count);
          if (ok && wide_names) ok = reader.characters(count, true, name);
          else if (ok && 7u + count <= data.size()) append_cp1252(reinterpret_cast<const unsigned char*>(data.data() + 7), count, name);
          else ok = false;
        }
        if (!ok) return broken("elenco dei fogli danneggiato");
        // Worksheets (and dialog sheets) and macro sheets hold cells; charts and modules do not.
        if (kind == 0 || kind == 1) {
          names.push_back(name);
          sheets.push_back({std::move(name), offset});
        }
        break;
      }
      case FORMAT: {
        if (data.size() < 3) break;
        std::string code;
        RecordReader reader(record, 2);
        bool ok;
        if (biff8) {
          ok = reader.rich_string(code);
        } else {
          std::uint8_t count = 0;
          ok = reader.u8(count) && 3u + count <= data.size();
          if (ok) append_cp1252(reinterpret_cast<const unsigned char*>(data.data() + 3), count, code);
        }
        if (ok) format_codes.emplace_back(u16(data, 0), std::move(code));
        break;
      }
      case XF:
        if (data.size() >= 4) xf_formats.push_back(u16(data, 2));
        break;
      case SST: {
        if (!biff8) break;
        RecordReader reader(record, 0);
        std::uint32_t total = 0, unique = 0;
        if (!reader.u32(total) || !reader.u32(unique)) return broken("stringhe condivise danneggiate");
        // The count is only a declaration: the strings end where the record does. Each holds
        // at most 65,535 characters; their number and their bytes are bounded as in xlsx.
        const Limits& limits = guard.limits();
        const std::uint64_t byte_bound = std::min<std::uint64_t>(limits.shared_string_bytes, UINT32_MAX);
        // Each string takes 3 bytes at least: the index and the text are given their room at
        // once, never held twice while they grow.
        string_ends.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>({unique, limits.shared_strings + 1, data.size() / 3 + 1})));
        // A character takes one byte at least and becomes three of UTF-8 at most; untouched
        // room costs no memory.
        strings.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(3 * data.size(), byte_bound)));
        for (std::uint32_t i = 0; i < unique && !reader.at_end(); ++i) {
          if (!reader.rich_string(strings)) return broken("stringhe condivise danneggiate");
          if (string_ends.size() >= limits.shared_strings) {
            return broken(guard.too_many_strings());
          }
          if (strings.size() > byte_bound) {
            return broken(guard.strings_too_large());
          }
          string_ends.push_back(static_cast<std::uint32_t>(strings.size()));
        }
        break;
      }
      default:
        break;
    }
  }
  // No two sheets start at the same place: a list that names one sheet a thousand times would
  // make the reader go through it a thousand times.
  {
    std::vector<std::uint32_t> offsets;
    for (const auto& sheet : sheets) offsets.push_back(sheet.offset);
    std::sort(offsets.begin(), offsets.end());
    if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end()) return broken("due fogli con lo stesso inizio");
  }
  std::vector<bool> date_styles;
  date_styles.reserve(xf_formats.size());
  for (const std::uint16_t format : xf_formats) {
    std::string_view code;
    for (const auto& [id, known] : format_codes) {
      if (id == format) code = known;
    }
    date_styles.push_back(is_date_format(format, code));
  }
  return std::make_unique<XlsReader>(guard, std::move(memory), std::move(container), std::move(stream), biff8, std::move(sheets),
                                     std::move(names), std::move(strings), std::move(string_ends), std::move(date_styles));
}

}  // namespace corvia::spreadsheet
