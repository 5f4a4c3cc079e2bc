#include "documents/readers/rtf.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/codepage.hpp"
#include "documents/readers/outline.hpp"

namespace corvia::documents::readers {
namespace {

// Where the text of a group goes.
enum class Destination : std::uint8_t {
  Text,    // the body, or the notes when `note` is set
  Skip,    // nothing inside is read (pictures, headers, field codes, unknown \* destinations…)
  Fonts,   // \fonttbl: each font's character set
  Styles,  // \stylesheet: each paragraph style's outline level
};

// What a group carries and restores at its end: RTF scopes character and paragraph formatting
// by groups.
struct GroupState {
  Destination destination = Destination::Text;
  bool note = false;
  bool hidden = false;
  int unicode_skip = 1;  // \ucN: the characters that stand in for each \uN
  int code_page = 1252;  // of the current font, else of the document
  int style = 0;         // \sN of the paragraph
  int outline = -1;      // \outlinelevelN of the paragraph, -1 when none
  int font = 0;          // \fN of the text
  int defining = -1;     // the font (\fonttbl) or style (\stylesheet) being defined
};

// Destinations whose content is no visible text of the document. Headers and footers repeat on
// every page and hold mostly page numbers; index and table-of-contents entries (xe, tc) are
// hidden; list numbers (listtext, pntext) are the writer's rendering of the list.
const std::unordered_set<std::string_view>& skipped_destinations() {
  static const std::unordered_set<std::string_view> names{
      "colortbl", "info",      "pict",      "header",  "headerl",  "headerr",   "headerf",  "footer",
      "footerl",  "footerr",   "footerf",   "listtext", "pntext",  "pntxta",    "pntxtb",   "xe",
      "tc",       "txe",       "rxe",       "fldinst", "datafield", "shpinst",  "nonshppict", "template",
      "filetbl",  "revtbl",    "rsidtbl",   "listtable", "listoverridetable", "generator", "objdata",
      "objclass", "objname",   "bkmkstart", "bkmkend", "atnid",    "atnauthor", "annotation", "atrfstart",
      "atrfend",  "do",        "fldtype",   "themedata", "colorschememapping", "latentstyles",
      "datastore", "xmlnstbl", "mmathPr",   "pgdsctbl", "ftnsep",  "ftnsepc",   "aftnsep",  "aftnsepc",
      "ftncn",    "aftncn",    "userprops", "wgrffmtfilter", "panose", "falt", "fname", "ud"};
  return names;
}

// Control words that stand for one character.
const std::unordered_map<std::string_view, char32_t>& character_words() {
  static const std::unordered_map<std::string_view, char32_t> words{
      {"tab", U'\t'},       {"emdash", U'\u2014'}, {"endash", U'\u2013'},    {"bullet", U'\u2022'},
      {"lquote", U'\u2018'}, {"rquote", U'\u2019'}, {"ldblquote", U'\u201C'}, {"rdblquote", U'\u201D'},
      {"emspace", U'\u2003'}, {"enspace", U'\u2002'}, {"qmspace", U'\u2005'}, {"cell", U'\t'},
      {"nestcell", U'\t'},  {"line", U'\n'}};
  return words;
}

// A style named as a heading («heading 2», «Titolo 2») when the stylesheet gives no outline level.
int heading_of_name(std::string_view name) {
  name = trim_ascii(name);
  std::string lower;
  for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const std::string_view prefix : {"heading ", "titolo "}) {
    if (lower.size() == prefix.size() + 1 && lower.starts_with(prefix)) {
      const char digit = lower.back();
      if (digit >= '1' && digit <= '9') return digit - '1';
    }
  }
  return -1;
}

class Parser {
 public:
  Parser(std::string_view bytes, const std::stop_token& stop) : bytes_(bytes), stop_(stop) {}

  ReaderResult run() {
    if (stop_.stop_requested()) return std::unexpected(DocumentError::stopped());
    std::size_t start = 0;
    if (bytes_.starts_with("\xEF\xBB\xBF")) start = 3;
    while (start < bytes_.size() && static_cast<unsigned char>(bytes_[start]) <= ' ') ++start;
    if (bytes_.substr(start, 5) != "{\\rtf") {
      return std::unexpected(DocumentError::document_failed("il file non è in formato RTF"));
    }
    at_ = start;
    stack_.reserve(64);
    std::uint32_t tick = 0;
    while (at_ < bytes_.size()) {
      if ((++tick & 0xFFF) == 0 && stop_.stop_requested()) return std::unexpected(DocumentError::stopped());
      if (failure_) return std::unexpected(std::move(*failure_));
      const char c = bytes_[at_];
      if (c == '{') {
        flush_bytes();
        skip_ = 0;
        if (stack_.size() >= max_rtf_depth) {
          return std::unexpected(DocumentError::document_failed("gruppi annidati oltre " +
                                                                std::to_string(max_rtf_depth) + " livelli"));
        }
        stack_.push_back(state_);
        ++at_;
        if (state_.destination == Destination::Styles) style_name_.clear();
      } else if (c == '}') {
        close_group();
        ++at_;
        if (stack_.empty()) break;  // the document's own group ends: what follows is no RTF
      } else if (c == '\\') {
        control();
      } else if (c == '\r' || c == '\n') {
        ++at_;
      } else {
        literal(c);
        ++at_;
      }
    }
    if (failure_) return std::unexpected(std::move(*failure_));
    // Groups left open by a writer that stopped short are closed as if the file ended them.
    while (!stack_.empty()) close_group();
    end_paragraph();
    if (outline_.over_bound() || failure_) {
      return std::unexpected(failure_ ? std::move(*failure_)
                                      : DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes)));
    }
    return outline_.finish();
  }

 private:
  std::string& target() { return state_.note ? note_ : paragraph_; }

  bool reading_text() const { return state_.destination == Destination::Text && !state_.hidden; }

  void close_group() {
    flush_bytes();
    skip_ = 0;
    if (stack_.empty()) return;
    const bool was_note = state_.note;
    state_ = stack_.back();
    stack_.pop_back();
    // A footnote's group ends its last paragraph.
    if (was_note && !state_.note) end_note();
  }

  // A text byte (ASCII, or a byte of the code page written as it is).
  void literal(char c) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (state_.destination == Destination::Styles) {
      if (c == ';') {
        if (state_.defining >= 0 && !style_outline_.contains(state_.defining)) {
          const int level = heading_of_name(style_name_);
          if (level >= 0) style_outline_[state_.defining] = level;
        }
        style_name_.clear();
      } else if (style_name_.size() < 256) {
        style_name_ += c;
      }
      return;
    }
    if (!reading_text()) return;
    if (!pending_.empty() && pending_code_page_ != state_.code_page) flush_bytes();
    pending_code_page_ = state_.code_page;
    pending_ += c;
    if (pending_.size() >= 4096) flush_bytes();
  }

  void flush_bytes() {
    if (pending_.empty()) return;
    std::string& out = target();
    code_pages_.append(out, pending_code_page_, pending_);
    pending_.clear();
    check_size(out);
  }

  void check_size(const std::string& out) {
    if (out.size() + outline_.bytes() > limits::max_text_bytes && !failure_) {
      failure_ = DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes));
    }
  }

  void append_code_point(char32_t cp) {
    if (!reading_text()) return;
    flush_bytes();
    if (high_surrogate_ != 0) {
      const char32_t high = high_surrogate_;
      high_surrogate_ = 0;
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        append_utf8(target(), 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
        return;
      }
      append_utf8(target(), 0xFFFD);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      high_surrogate_ = cp;
      return;
    }
    if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    append_utf8(target(), cp);
    check_size(target());
  }

  int paragraph_heading() const {
    int level = state_.outline;
    if (level < 0) {
      const auto found = style_outline_.find(state_.style);
      if (found != style_outline_.end()) level = found->second;
    }
    return level >= 0 && level <= 8 ? level + 1 : 0;
  }

  void end_paragraph(int heading = 0) {
    flush_bytes();
    if (!outline_.paragraph(paragraph_, heading)) {
      if (!failure_) failure_ = DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes));
    }
    paragraph_.clear();
  }

  void end_note() {
    if (!outline_.note(note_) && !failure_) {
      failure_ = DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes));
    }
    note_.clear();
  }

  // A control word or symbol at at_ (a backslash).
  void control() {
    ++at_;
    if (at_ >= bytes_.size()) return;
    const char c = bytes_[at_];
    if (!is_letter(c)) {
      ++at_;
      control_symbol(c);
      return;
    }
    const std::size_t word_start = at_;
    while (at_ < bytes_.size() && is_letter(bytes_[at_]) && at_ - word_start < 32) ++at_;
    const std::string_view word = bytes_.substr(word_start, at_ - word_start);
    std::optional<int> parameter;
    if (at_ < bytes_.size() && (bytes_[at_] == '-' || is_digit(bytes_[at_]))) {
      const std::size_t number_start = at_;
      ++at_;
      while (at_ < bytes_.size() && is_digit(bytes_[at_]) && at_ - number_start < 11) ++at_;
      long long value = 0;
      const auto parsed = std::from_chars(bytes_.data() + number_start, bytes_.data() + at_, value);
      if (parsed.ec == std::errc()) {
        parameter = static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
      }
    }
    if (at_ < bytes_.size() && bytes_[at_] == ' ') ++at_;
    control_word(word, parameter);
  }

  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void control_symbol(char c) {
    switch (c) {
      case '\'': {
        // A byte of the code page in two hexadecimal digits.
        int value = 0;
        for (int i = 0; i < 2 && at_ < bytes_.size(); ++i) {
          const char h = bytes_[at_];
          const int digit = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
          if (digit < 0) break;
          value = value * 16 + digit;
          ++at_;
        }
        literal(static_cast<char>(value));
        return;
      }
      case '*':
        // The next control word names a destination a reader that does not know it must skip.
        ignorable_ = true;
        return;
      case '\\':
      case '{':
      case '}':
        literal(c);
        return;
      case '~':
        symbol(U'\u00A0');
        return;
      case '_':
        symbol(U'\u2011');
        return;
      case '\r':
      case '\n':
        // A backslash before a line end is a paragraph mark.
        control_word("par", std::nullopt);
        return;
      default:
        // \- (optional hyphen), \: (index subentry) and the rest show nothing.
        if (skip_ > 0) --skip_;
        return;
    }
  }

  void symbol(char32_t cp) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    append_code_point(cp);
  }

  void control_word(std::string_view word, std::optional<int> parameter) {
    const bool ignorable = std::exchange(ignorable_, false);
    if (word == "bin") {
      // Raw bytes follow, in any destination: they are never text and may hold braces.
      flush_bytes();
      const auto length = static_cast<std::uint64_t>(std::max(parameter.value_or(0), 0));
      if (length > bytes_.size() - at_) {
        failure_ = DocumentError::document_failed("dati binari (\\bin) oltre la fine del file");
        return;
      }
      at_ += static_cast<std::size_t>(length);
      return;
    }
    if (state_.destination == Destination::Skip) return;

    if (ignorable && word != "footnote" && word != "fldrslt") {
      flush_bytes();
      state_.destination = Destination::Skip;
      return;
    }
    if (skipped_destinations().contains(word)) {
      flush_bytes();
      state_.destination = Destination::Skip;
      return;
    }
    const int value = parameter.value_or(0);
    if (state_.destination == Destination::Fonts) {
      if (word == "f") {
        state_.defining = value;
      } else if (word == "fcharset" && state_.defining >= 0) {
        if (const int cp = CodePages::of_charset(value); cp != 0 && !font_code_pages_.contains(state_.defining)) {
          font_code_pages_[state_.defining] = cp;
        }
      } else if (word == "cpg" && state_.defining >= 0 && value > 0) {
        font_code_pages_[state_.defining] = value;
      }
      return;
    }
    if (state_.destination == Destination::Styles) {
      if (word == "s") state_.defining = value;
      else if (word == "outlinelevel" && state_.defining >= 0) style_outline_[state_.defining] = value;
      return;
    }

    // Document settings, before the body.
    if (word == "fonttbl") {
      flush_bytes();
      state_.destination = Destination::Fonts;
      return;
    }
    if (word == "stylesheet") {
      flush_bytes();
      state_.destination = Destination::Styles;
      return;
    }
    if (word == "ansicpg" && value > 0) {
      document_code_page_ = value;
      state_.code_page = font_code_page(state_.font);
      return;
    }
    if (word == "mac" || word == "pc" || word == "pca" || word == "ansi") {
      document_code_page_ = word == "mac" ? 10000 : word == "pc" ? 437 : word == "pca" ? 850 : 1252;
      state_.code_page = document_code_page_;
      return;
    }
    if (word == "deff") {
      default_font_ = value;
      return;
    }

    // A stand-in character of a \uN counts as one, whatever it is written as.
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (word == "u") {
      int unit = value;
      if (unit < 0) unit += 65536;
      append_code_point(unit >= 0 && unit <= 0xFFFF ? static_cast<char32_t>(unit) : 0xFFFD);
      skip_ = state_.unicode_skip;
      return;
    }
    if (word == "uc") {
      state_.unicode_skip = std::clamp(value, 0, 16);
      return;
    }
    if (word == "par" || word == "sect" || word == "page") {
      if (state_.destination != Destination::Text) return;
      if (state_.note) {
        flush_bytes();
        note_ += '\n';
      } else {
        end_paragraph(paragraph_heading());
      }
      return;
    }
    if (word == "row" || word == "nestrow") {
      if (state_.destination != Destination::Text) return;
      flush_bytes();
      std::string& out = target();
      while (!out.empty() && out.back() == '\t') out.pop_back();
      if (state_.note) out += '\n';
      else end_paragraph();
      return;
    }
    if (const auto found = character_words().find(word); found != character_words().end()) {
      append_code_point(found->second);
      return;
    }
    if (word == "pard") {
      state_.style = 0;
      state_.outline = -1;
      return;
    }
    if (word == "s") {
      state_.style = value;
      return;
    }
    if (word == "outlinelevel") {
      state_.outline = value;
      return;
    }
    if (word == "plain") {
      flush_bytes();
      state_.hidden = false;
      state_.font = default_font_;
      state_.code_page = font_code_page(default_font_);
      return;
    }
    if (word == "f") {
      flush_bytes();
      state_.font = value;
      state_.code_page = font_code_page(value);
      return;
    }
    if (word == "cpg" && value > 0) {
      flush_bytes();
      state_.code_page = value;
      return;
    }
    if (word == "v") {
      flush_bytes();
      state_.hidden = !parameter || value != 0;
      return;
    }
    if (word == "footnote") {
      flush_bytes();
      state_.note = true;
      state_.hidden = false;
      return;
    }
  }

  int font_code_page(int font) const {
    const auto found = font_code_pages_.find(font);
    return found != font_code_pages_.end() ? found->second : document_code_page_;
  }

  std::string_view bytes_;
  const std::stop_token& stop_;
  std::size_t at_ = 0;
  GroupState state_;
  std::vector<GroupState> stack_;
  bool ignorable_ = false;
  int skip_ = 0;  // stand-in characters of the last \uN still to skip
  char32_t high_surrogate_ = 0;
  int document_code_page_ = 1252;
  int default_font_ = 0;
  std::unordered_map<int, int> font_code_pages_;
  std::unordered_map<int, int> style_outline_;
  std::string style_name_;
  std::string pending_;  // code page bytes not yet decoded
  int pending_code_page_ = 1252;
  CodePages code_pages_;
  std::string paragraph_;
  std::string note_;
  Outline outline_{limits::max_text_bytes};
  std::optional<DocumentError> failure_;
};

}  // namespace

ReaderResult read_rtf(const ReaderInput& input) {
  Parser parser(input.bytes, input.stop);
  return parser.run();
}

}  // namespace corvia::documents::readers
