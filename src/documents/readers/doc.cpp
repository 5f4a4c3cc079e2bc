#include "documents/readers/doc.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/outline.hpp"
#include "documents/readers/rtf.hpp"

namespace corvia::documents::readers {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using InputPtr = std::unique_ptr<GsfInput, GObjectUnref>;
using InfilePtr = std::unique_ptr<GsfInfile, GObjectUnref>;

void init_gsf() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    // libgsf warns on stderr about each oddity of a damaged container (its criticals too: failed
    // checks of a directory's sector numbers); the reader's own message says what went wrong.
    for (const char* domain : {"libgsf", "libgsf:msole"}) {
      g_log_set_handler(domain,
                        static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                    G_LOG_LEVEL_DEBUG),
                        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
}

DocumentError damaged(std::string detail) { return DocumentError::document_failed(std::move(detail)); }

std::uint16_t u16(const unsigned char* data) { return static_cast<std::uint16_t>(data[0] | (data[1] << 8)); }
std::uint32_t u32(const unsigned char* data) {
  return u16(data) | (static_cast<std::uint32_t>(u16(data + 2)) << 16);
}

// Windows-1252's 0x80–0x9F (the rest of its upper half is Latin-1), as 8-bit pieces are read.
constexpr std::array<char16_t, 32> cp1252_high = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Reads byte ranges of one stream, checked against its size.
class Stream {
 public:
  explicit Stream(InputPtr input) : input_(std::move(input)) {
    size_ = static_cast<std::uint64_t>(std::max<gsf_off_t>(gsf_input_size(input_.get()), 0));
  }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // `length` bytes at `offset` into `out`; false when the range passes the stream's end.
  bool read(std::uint64_t offset, std::size_t length, unsigned char* out) {
    if (offset > size_ || length > size_ - offset) return false;
    if (length == 0) return true;
    if (gsf_input_seek(input_.get(), static_cast<gsf_off_t>(offset), G_SEEK_SET)) return false;
    return gsf_input_read(input_.get(), length, out) != nullptr;
  }
  std::optional<std::vector<unsigned char>> read(std::uint64_t offset, std::uint64_t length) {
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    std::vector<unsigned char> out(static_cast<std::size_t>(length));
    if (!read(offset, out.size(), out.data())) return std::nullopt;
    return out;
  }

 private:
  InputPtr input_;
  std::uint64_t size_ = 0;
};

// One piece of the piece table: characters [cp, cp_end) stored from `fc`, 8-bit or UTF-16LE.
struct Piece {
  std::uint32_t cp = 0;
  std::uint32_t cp_end = 0;
  std::uint32_t fc = 0;
  bool compressed = false;
};

// The paragraph properties that matter here, for the paragraph whose mark lies in [fc, fc_end).
struct ParagraphRun {
  std::uint32_t fc = 0;
  std::uint32_t fc_end = 0;
  std::uint16_t istd = 0;
  std::int8_t outline = -1;  // sprmPOutLvl 0..8, -1 when absent
  bool row_end = false;      // sprmPFTtp or sprmPFInnerTtp: this 0x07 ends a table row
};

// The stories of the text, in character order after the main document (FibRgLw97).
struct StoryLengths {
  std::uint32_t text = 0, footnotes = 0, headers = 0, macros = 0, comments = 0, endnotes = 0;
};

struct FcLcb {
  std::uint32_t fc = 0;
  std::uint32_t lcb = 0;
};

// The operand's size of a sprm, from its spra bits (MS-DOC 2.6.1); -1 for a variable size whose
// length byte follows.
int operand_size(std::uint16_t sprm) {
  switch (sprm >> 13) {
    case 0:
    case 1: return 1;
    case 2:
    case 4:
    case 5: return 2;
    case 3: return 4;
    case 7: return 3;
    default: return -1;
  }
}

constexpr std::uint16_t sprmPOutLvl = 0x2640;
constexpr std::uint16_t sprmPFTtp = 0x2417;
constexpr std::uint16_t sprmPFInnerTtp = 0x244C;
constexpr std::uint16_t sprmTDefTable = 0xD608;

// The properties of a grpprl that this reader uses.
void read_sprms(const unsigned char* data, std::size_t size, ParagraphRun& run) {
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint16_t sprm = u16(data + at);
    at += 2;
    std::size_t operand;
    if (sprm == sprmTDefTable) {
      // Its length is two bytes, counting one more than the bytes that follow them.
      if (at + 2 > size) return;
      operand = 2 + std::max<std::size_t>(u16(data + at), 1) - 1;
    } else if (const int fixed = operand_size(sprm); fixed >= 0) {
      operand = static_cast<std::size_t>(fixed);
    } else {
      if (at + 1 > size) return;
      operand = 1 + data[at];
    }
    if (operand > size - at) return;
    const unsigned char* value = data + at;
    if (sprm == sprmPOutLvl) run.outline = value[0] <= 8 ? static_cast<std::int8_t>(value[0]) : -1;
    if ((sprm == sprmPFTtp || sprm == sprmPFInnerTtp) && value[0] != 0) run.row_end = true;
    at += operand;
  }
}

class DocReader {
 public:
  explicit DocReader(const ReaderInput& input) : input_(input) {}

  ReaderResult run() {
    if (input_.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    init_gsf();
    GError* error = nullptr;
    InputPtr memory(gsf_input_memory_new(reinterpret_cast<const guint8*>(input_.bytes.data()),
                                         static_cast<gsf_off_t>(input_.bytes.size()), FALSE));
    if (!memory) return std::unexpected(damaged("il file è vuoto"));
    InfilePtr container(gsf_infile_msole_new(memory.get(), &error));
    if (error) g_error_free(error);
    if (!container) {
      if (input_.bytes.starts_with("PK")) {
        return std::unexpected(damaged("il file è un documento Word recente (docx) con l'estensione .doc"));
      }
      return std::unexpected(damaged("il contenitore OLE2 è danneggiato o il file non è un documento Word 97-2003"));
    }
    InputPtr word(gsf_infile_child_by_name(container.get(), "WordDocument"));
    if (!word) {
      // An encrypted Office Open XML document is an OLE2 file holding the encrypted package.
      InputPtr encrypted(gsf_infile_child_by_name(container.get(), "EncryptedPackage"));
      if (encrypted) return std::unexpected(DocumentError::protected_document());
      return std::unexpected(damaged("manca il flusso WordDocument: non è un documento Word 97-2003"));
    }
    word_.emplace(std::move(word));
    if (auto fib = read_fib(); !fib) return std::unexpected(std::move(fib.error()));

    InputPtr table(gsf_infile_child_by_name(container.get(), table_name_));
    if (!table) return std::unexpected(damaged(std::string("manca il flusso ") + table_name_));
    table_.emplace(std::move(table));

    if (auto pieces = read_pieces(); !pieces) return std::unexpected(std::move(pieces.error()));
    read_styles();
    read_paragraph_runs();
    if (input_.stop.stop_requested()) return std::unexpected(DocumentError::stopped());

    const std::uint64_t body_end = stories_.text;
    if (auto done = read_story(0, body_end, false); !done) return std::unexpected(std::move(done.error()));
    const std::uint64_t footnotes_end = body_end + stories_.footnotes;
    if (auto done = read_story(body_end, footnotes_end, true); !done) return std::unexpected(std::move(done.error()));
    const std::uint64_t endnotes =
        footnotes_end + std::uint64_t{stories_.headers} + stories_.macros + stories_.comments;
    if (auto done = read_story(endnotes, endnotes + stories_.endnotes, true); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (outline_.over_bound()) return std::unexpected(too_much());
    return outline_.finish();
  }

 private:
  static DocumentError too_much() { return DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes)); }

  std::expected<void, DocumentError> read_fib() {
    // FibBase (32 bytes), csw and FibRgW97 (14 words), cslw and FibRgLw97 (22 longs), cbRgFcLcb:
    // 154 bytes, then the fc/lcb pairs.
    std::array<unsigned char, 154> head{};
    if (!word_->read(0, head.size(), head.data())) return std::unexpected(damaged("il flusso WordDocument è troncato"));
    if (u16(head.data()) != 0xA5EC) return std::unexpected(damaged("l'intestazione del documento (FIB) non è valida"));
    const std::uint16_t n_fib = u16(head.data() + 2);
    const std::uint16_t flags = u16(head.data() + 0x0A);
    // fEncrypted, or fObfuscated (XOR obfuscation is a password too).
    if ((flags & 0x0100) != 0 || (flags & 0x8000) != 0) return std::unexpected(DocumentError::protected_document());
    // Word 6 and 95 (nFib 101–105) lay out the FIB differently and keep the text elsewhere.
    if (n_fib < 0xC0) {
      return std::unexpected(damaged("formato Word 6.0/95 non supportato: salvalo come Word 97-2003 o successivo"));
    }
    table_name_ = (flags & 0x0200) != 0 ? "1Table" : "0Table";
    const std::uint16_t csw = u16(head.data() + 32);
    std::uint64_t at = 34 + std::uint64_t{csw} * 2;
    std::array<unsigned char, 2> two{};
    if (!word_->read(at, 2, two.data())) return std::unexpected(damaged("il flusso WordDocument è troncato"));
    const std::uint16_t cslw = u16(two.data());
    at += 2;
    if (cslw < 11) return std::unexpected(damaged("l'intestazione del documento (FIB) non è valida"));
    std::vector<unsigned char> lw(std::size_t{cslw} * 4);
    if (!word_->read(at, lw.size(), lw.data())) return std::unexpected(damaged("il flusso WordDocument è troncato"));
    stories_.text = u32(lw.data() + 12);
    stories_.footnotes = u32(lw.data() + 16);
    stories_.headers = u32(lw.data() + 20);
    stories_.macros = u32(lw.data() + 24);
    stories_.comments = u32(lw.data() + 28);
    stories_.endnotes = u32(lw.data() + 32);
    at += lw.size();
    if (!word_->read(at, 2, two.data())) return std::unexpected(damaged("il flusso WordDocument è troncato"));
    const std::uint16_t pairs = u16(two.data());
    at += 2;
    if (pairs < 34) return std::unexpected(damaged("l'intestazione del documento (FIB) non è valida"));
    std::vector<unsigned char> fc_lcb(34 * 8);
    if (!word_->read(at, fc_lcb.size(), fc_lcb.data())) return std::unexpected(damaged("il flusso WordDocument è troncato"));
    const auto pair = [&](std::size_t index) { return FcLcb{u32(fc_lcb.data() + index * 8), u32(fc_lcb.data() + index * 8 + 4)}; };
    styles_at_ = pair(1);
    paragraphs_at_ = pair(13);
    clx_at_ = pair(33);
    return {};
  }

  std::expected<void, DocumentError> read_pieces() {
    if (clx_at_.lcb == 0) return std::unexpected(damaged("manca la tabella dei pezzi (Clx)"));
    auto clx = table_->read(clx_at_.fc, clx_at_.lcb);
    if (!clx) return std::unexpected(damaged("la tabella dei pezzi (Clx) va oltre la fine del flusso"));
    const auto& data = *clx;
    std::size_t at = 0;
    // Prc entries (property modifiers of fast-saved edits) come first; then the Pcdt.
    while (at < data.size() && data[at] == 0x01) {
      if (at + 3 > data.size()) return std::unexpected(damaged("la tabella dei pezzi (Clx) è troncata"));
      const auto size = static_cast<std::int16_t>(u16(data.data() + at + 1));
      if (size < 0) return std::unexpected(damaged("la tabella dei pezzi (Clx) non è valida"));
      at += 3 + static_cast<std::size_t>(size);
    }
    if (at + 5 > data.size() || data[at] != 0x02) return std::unexpected(damaged("la tabella dei pezzi (Clx) non è valida"));
    const std::uint32_t length = u32(data.data() + at + 1);
    at += 5;
    if (length > data.size() - at || length < 16 || (length - 4) % 12 != 0) {
      return std::unexpected(damaged("la tabella dei pezzi (Clx) non è valida"));
    }
    const std::size_t count = (length - 4) / 12;
    const unsigned char* cps = data.data() + at;
    const unsigned char* descriptors = cps + (count + 1) * 4;
    pieces_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      Piece piece;
      piece.cp = u32(cps + i * 4);
      piece.cp_end = u32(cps + (i + 1) * 4);
      if (piece.cp_end < piece.cp || (i > 0 && piece.cp < pieces_.back().cp_end)) {
        return std::unexpected(damaged("la tabella dei pezzi (Clx) non è in ordine"));
      }
      const std::uint32_t fc = u32(descriptors + i * 8 + 2);
      piece.compressed = (fc & 0x40000000u) != 0;
      piece.fc = piece.compressed ? (fc & 0x3FFFFFFFu) / 2 : fc & 0x3FFFFFFFu;
      const std::uint64_t bytes = std::uint64_t{piece.cp_end - piece.cp} * (piece.compressed ? 1 : 2);
      if (piece.fc > word_->size() || bytes > word_->size() - piece.fc) {
        return std::unexpected(damaged("un pezzo del testo va oltre la fine del flusso WordDocument"));
      }
      pieces_.push_back(piece);
    }
    return {};
  }

  // Which styles are headings: the built-in heading 1..9 (sti 1..9), or a style whose own
  // paragraph properties give an outline level. A style sheet that does not hold together leaves
  // headings to the paragraphs' own outline levels.
  void read_styles() {
    if (styles_at_.lcb < 2 || styles_at_.lcb > (16u << 20)) return;
    const auto data = table_->read(styles_at_.fc, styles_at_.lcb);
    if (!data) return;
    const auto& s = *data;
    const std::size_t info_size = u16(s.data());
    if (2 + info_size > s.size() || info_size < 4) return;
    const std::uint16_t count = u16(s.data() + 2);
    const std::uint16_t base_size = u16(s.data() + 4);
    std::size_t at = 2 + info_size;
    for (std::uint16_t istd = 0; istd < count && at + 2 <= s.size(); ++istd) {
      const std::size_t size = u16(s.data() + at);
      at += 2;
      if (size > s.size() - at) return;
      if (size >= 2) {
        const std::uint16_t sti = u16(s.data() + at) & 0x0FFF;
        if (sti >= 1 && sti <= 9) style_heading_[istd] = static_cast<int>(sti - 1);
        // The paragraph UPX after the name: looked for an outline level (custom heading styles).
        if (size >= 4 && base_size <= size) {
          const bool paragraph_style = (u16(s.data() + at + 2) & 0x000F) == 1;  // stk
          const std::size_t name_at = at + base_size;
          if (paragraph_style && name_at + 2 <= at + size) {
            const std::size_t name_length = u16(s.data() + name_at);
            std::size_t upx = name_at + 2 + name_length * 2 + 2;  // characters and their terminator
            if (upx % 2 != 0) ++upx;
            if (upx + 2 <= at + size) {
              const std::size_t upx_size = u16(s.data() + upx);
              if (upx + 2 + upx_size <= at + size && upx_size >= 2) {
                ParagraphRun run;
                read_sprms(s.data() + upx + 4, upx_size - 2, run);
                if (run.outline >= 0) style_heading_[istd] = run.outline;
              }
            }
          }
        }
      }
      at += size;
    }
  }

  // The paragraph runs of every PAPX FKP page, sorted by file offset.
  void read_paragraph_runs() {
    if (paragraphs_at_.lcb < 8 || (paragraphs_at_.lcb - 4) % 8 != 0) return;
    const auto plc = table_->read(paragraphs_at_.fc, paragraphs_at_.lcb);
    if (!plc) return;
    const std::size_t count = (paragraphs_at_.lcb - 4) / 8;
    const unsigned char* pages = plc->data() + (count + 1) * 4;
    std::array<unsigned char, 512> page{};
    // Each page is read once: a crafted table naming one page millions of times would otherwise
    // multiply its runs past any bound.
    std::vector<bool> seen(static_cast<std::size_t>(word_->size() / 512 + 1));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t pn = u32(pages + i * 4) & 0x3FFFFF;
      if (pn >= seen.size() || seen[pn]) continue;
      seen[pn] = true;
      if (!word_->read(pn * 512, page.size(), page.data())) continue;
      const std::size_t runs = page[511];
      if (runs == 0 || (runs + 1) * 4 + runs * 13 > 511) continue;
      for (std::size_t r = 0; r < runs; ++r) {
        ParagraphRun run;
        run.fc = u32(page.data() + r * 4);
        run.fc_end = u32(page.data() + (r + 1) * 4);
        const std::size_t offset = std::size_t{page[(runs + 1) * 4 + r * 13]} * 2;
        if (offset != 0 && offset < 511) {
          std::size_t size = page[offset];
          std::size_t start = offset + 1;
          if (size == 0) {
            if (offset + 1 >= 511) continue;
            size = std::size_t{page[offset + 1]} * 2;
            start = offset + 2;
          } else {
            size = size * 2 - 1;
          }
          if (size >= 2 && start + size <= 511) {
            run.istd = u16(page.data() + start);
            read_sprms(page.data() + start + 2, size - 2, run);
          }
        }
        if (run.fc_end > run.fc) runs_.push_back(run);
      }
    }
    std::ranges::sort(runs_, {}, &ParagraphRun::fc);
  }

  const ParagraphRun* run_at(std::uint32_t fc) const {
    auto it = std::ranges::upper_bound(runs_, fc, {}, &ParagraphRun::fc);
    if (it == runs_.begin()) return nullptr;
    --it;
    return fc < it->fc_end ? &*it : nullptr;
  }

  int heading_of(const ParagraphRun* run) const {
    if (run == nullptr) return 0;
    int level = run->outline;
    if (level < 0) {
      const auto found = style_heading_.find(run->istd);
      if (found != style_heading_.end()) level = found->second;
    }
    return level >= 0 && level <= 8 ? level + 1 : 0;
  }

  // The characters [begin, end) through the pieces.
  std::expected<void, DocumentError> read_story(std::uint64_t begin, std::uint64_t end, bool notes) {
    if (begin >= end) return {};
    notes_ = notes;
    fields_.clear();
    fields_in_code_ = 0;
    std::vector<unsigned char> buffer;
    for (const Piece& piece : pieces_) {
      if (piece.cp_end <= begin || piece.cp >= end) continue;
      const std::uint64_t from = std::max<std::uint64_t>(piece.cp, begin);
      const std::uint64_t to = std::min<std::uint64_t>(piece.cp_end, end);
      const std::size_t width = piece.compressed ? 1 : 2;
      constexpr std::uint64_t slice = 32768;
      for (std::uint64_t cp = from; cp < to; cp += slice) {
        if (input_.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
        const std::uint64_t n = std::min(slice, to - cp);
        const std::uint64_t fc = piece.fc + (cp - piece.cp) * width;
        buffer.resize(static_cast<std::size_t>(n * width));
        if (!word_->read(fc, buffer.size(), buffer.data())) {
          return std::unexpected(damaged("un pezzo del testo va oltre la fine del flusso WordDocument"));
        }
        for (std::size_t i = 0; i < n; ++i) {
          // Runs of printable ASCII outside field codes, most of any text, are copied at once.
          if (showing()) {
            std::size_t j = i;
            if (piece.compressed) {
              while (j < n && buffer[j] >= 0x20 && buffer[j] < 0x80) ++j;
              paragraph_.append(reinterpret_cast<const char*>(buffer.data() + i), j - i);
            } else {
              for (char16_t u; j < n && (u = static_cast<char16_t>(u16(buffer.data() + j * 2))) >= 0x20 && u < 0x80; ++j) {
                paragraph_ += static_cast<char>(u);
              }
            }
            if (j > i) high_surrogate_ = 0;
            if (paragraph_.size() + outline_.bytes() > limits::max_text_bytes) failed_ = true;
            i = j;
            if (i == n) break;
          }
          char16_t unit;
          if (piece.compressed) {
            const unsigned char b = buffer[i];
            unit = b >= 0x80 && b < 0xA0 ? cp1252_high[b - 0x80] : b;
          } else {
            unit = static_cast<char16_t>(u16(buffer.data() + i * 2));
          }
          character(unit, static_cast<std::uint32_t>(fc + i * width));
        }
        if (failed_) return std::unexpected(too_much());
      }
    }
    end_paragraph(0);
    if (failed_ || outline_.over_bound()) return std::unexpected(too_much());
    return {};
  }

  // Text inside a field shows only in its result, and only if every field around it shows.
  bool showing() const { return fields_in_code_ == 0; }

  void character(char16_t unit, std::uint32_t fc) {
    switch (unit) {
      case 0x13:  // field begins: its code follows
        fields_.push_back(false);
        ++fields_in_code_;
        return;
      case 0x14:  // field separator: its result follows
        if (!fields_.empty() && !fields_.back()) {
          fields_.back() = true;
          --fields_in_code_;
        }
        return;
      case 0x15:  // field ends
        if (!fields_.empty()) {
          if (!fields_.back()) --fields_in_code_;
          fields_.pop_back();
        }
        return;
      default:
        break;
    }
    if (!showing()) return;
    switch (unit) {
      case 0x0D:
        end_paragraph(heading_of(run_at(fc)));
        return;
      case 0x07: {
        // A cell's end, or a row's end (which follows the last cell's).
        const ParagraphRun* run = run_at(fc);
        if (run != nullptr && run->row_end) {
          while (!paragraph_.empty() && paragraph_.back() == '\t') paragraph_.pop_back();
          end_paragraph(0);
        } else {
          paragraph_ += '\t';
        }
        return;
      }
      case 0x0B:  // line break
      case 0x0C:  // page or section break
        paragraph_ += '\n';
        return;
      case 0x09:
        paragraph_ += '\t';
        return;
      case 0x1E:  // non-breaking hyphen
        paragraph_ += '-';
        return;
      default:
        break;
    }
    // Pictures (0x01, 0x08), note references (0x02), the optional hyphen (0x1F) and the other
    // controls show nothing.
    if (unit < 0x20) return;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return;
    }
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = high_surrogate_ != 0 ? 0x10000 + ((char32_t{high_surrogate_} - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
    }
    high_surrogate_ = 0;
    append_utf8(paragraph_, cp);
    if (paragraph_.size() + outline_.bytes() > limits::max_text_bytes) failed_ = true;
  }

  void end_paragraph(int heading) {
    const bool kept = notes_ ? outline_.note(paragraph_) : outline_.paragraph(paragraph_, heading);
    if (!kept) failed_ = true;
    paragraph_.clear();
  }

  const ReaderInput& input_;
  std::optional<Stream> word_;
  std::optional<Stream> table_;
  const char* table_name_ = "0Table";
  StoryLengths stories_;
  FcLcb styles_at_, paragraphs_at_, clx_at_;
  std::vector<Piece> pieces_;
  std::vector<ParagraphRun> runs_;
  std::unordered_map<std::uint16_t, int> style_heading_;
  std::vector<bool> fields_;      // the fields open around the text: true once in their result
  std::size_t fields_in_code_ = 0;  // of those, the ones still in their code
  std::string paragraph_;
  char16_t high_surrogate_ = 0;
  bool notes_ = false;
  bool failed_ = false;
  Outline outline_{limits::max_text_bytes};
};

}  // namespace

ReaderResult read_doc(const ReaderInput& input) {
  // Word saves RTF under .doc when asked to, and so do programs that "export to Word".
  if (input.bytes.starts_with("{\\rtf")) return read_rtf(input);
  DocReader reader(input);
  return reader.run();
}

}  // namespace corvia::documents::readers
