#include "util/readable_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace corvia::text {
namespace {

// The code point of valid UTF-8 at `i` and the bytes it takes.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// White_Space, deciding ASCII without asking ICU: most text is ASCII.
bool is_space(char32_t cp) { return cp < 0x80 ? cp == U' ' || (cp >= U'\t' && cp <= U'\r') : is_white_space(cp); }

// Line breaks other than the line feed; each becomes one line feed (CR LF as a whole).
bool is_other_line_break(char32_t cp) {
  return cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Code points with no meaning as text (never called on White_Space).
bool is_junk(char32_t cp) {
  if (cp < 0x20) return true;                   // C0 controls: tab and line feed are White_Space
  if (cp >= 0x7F && cp <= 0x9F) return true;    // DEL and C1 controls
  if (cp == 0xAD || cp == 0xFEFF) return true;  // soft hyphen, byte-order mark
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if (cp >= 0xF0000) return true;  // planes 15 and 16 are private use
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  return cp == 0xFFFC || cp == 0xFFFD;
}

// How many dots a leader mark is worth; 0 for any other character.
int leader_dots(char32_t cp) {
  switch (cp) {
    case U'.':
    case U'_':
    case 0xB7:    // middle dot
    case 0x2024:  // one dot leader
      return 1;
    case 0x2025:  // two dot leader
      return 2;
    case 0x2026:  // horizontal ellipsis
    case 0x22EF:  // midline horizontal ellipsis
      return 3;
    default:
      return 0;
  }
}

// Spaced marks are a leader from four dots on («. . . .»); marks written together, against a
// word or alone, only from five on: «Salva file remoto....» and «il pulsante ....» are a menu
// item's «...» and the sentence's full stop, «Ma….» an ellipsis and a full stop.
constexpr int kSpacedLeaderDots = 4;
constexpr int kLeaderDots = 5;

// Leaders repeat one mark: underscores, or dots of any width. «__.__.2000» (a date mask) mixes
// them and is no leader.
bool is_underscore(char32_t cp) { return cp == U'_'; }

bool has_line_feed(std::string_view ws) { return ws.find('\n') != std::string_view::npos; }

// One word, or a piece of one split at a leader, with the white space before it.
struct Token {
  std::string ws;            // line breaks already made line feeds
  std::string text;          // without junk; empty when the word was only junk
  std::size_t start = 0;     // input bytes it spans, white space included
  std::size_t end = 0;
  std::size_t length = 0;    // code points of `text`
  int dots = 0;              // for a run of leader marks: what it is worth
  bool underscores = false;  // for a run of leader marks: underscores rather than dots
  bool marks = false;        // nothing but leader marks
  bool junk = false;         // junk was dropped from it
  bool verbatim = true;      // ws + text is input[start, end)
  bool collapse = false;     // something before it was dropped: its white space becomes one separator
};

// A word after a glyph that stands for a glyph itself: dots (a music font's augmentation dots
// and staccatos come out as runs of «.»), or one character that is neither a digit nor one of
// the one-letter words of Italian (and English «a», «I»).
bool is_glyph_like(const Token& t) {
  if (t.marks) return true;
  if (t.length != 1) return false;
  std::size_t length = 0;
  const char32_t cp = decode(t.text, 0, length);
  if (u_isdigit(static_cast<UChar32>(cp))) return false;
  static constexpr std::u32string_view words = U"aeèéioAEÈÉIO";
  return words.find(cp) == std::u32string_view::npos;
}

// i … xxxix, the numbers of a front matter's pages.
bool is_small_roman_numeral(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && i < 3 && word[i] == 'x') ++i;
  std::string_view units = word.substr(i);
  if (units == "ix" || units == "iv") return true;
  if (!units.empty() && units.front() == 'v') units.remove_prefix(1);
  return units.size() <= 3 && units.find_first_not_of('i') == std::string_view::npos && !word.empty();
}

// A page reference after a leader: «45», «45,», «45–47», «ii». Roman numerals give 0.
std::optional<std::uint64_t> page_reference(std::string_view word) {
  if (!word.empty() && (word.back() == ',' || word.back() == ';')) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  if (is_small_roman_numeral(word)) return 0;
  std::uint64_t largest = 0, value = 0;
  std::size_t digits = 0, i = 0;
  for (;; ++i) {
    const char c = i < word.size() ? word[i] : '\0';
    if (c >= '0' && c <= '9') {
      if (++digits > 6) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      continue;
    }
    if (digits == 0) return std::nullopt;
    largest = std::max(largest, value);
    if (i == word.size()) return largest;
    // A range: one hyphen or en dash between two numbers.
    if (largest != value || (c != '-' && word.substr(i, 3) != "\xE2\x80\x93")) return std::nullopt;
    if (c != '-') i += 2;
    digits = 0;
    value = 0;
  }
}

// Builds the output, copying nothing while every token comes through unchanged.
class Writer {
 public:
  explicit Writer(std::string_view input) : input_(input) {}

  void emit(Token t) {
    if (!changed_ && t.verbatim && !t.collapse && t.start == verbatim_end_) {
      verbatim_end_ = t.end;
      return;
    }
    materialize();
    if (t.collapse) {
      separate(std::ranges::count(t.ws, '\n'));
    } else {
      out_ += t.ws;
    }
    out_ += t.text;
  }

  // `tail` is the white space after the last word; `dropped` whether words before it were dropped.
  std::optional<std::string> finish(const Token& tail, bool dropped) {
    if (!changed_ && !dropped && tail.verbatim && tail.start == verbatim_end_) return std::nullopt;
    materialize();
    if (!dropped) out_ += tail.ws;
    return std::move(out_);
  }

 private:
  void materialize() {
    if (changed_) return;
    out_.assign(input_.substr(0, verbatim_end_));
    changed_ = true;
  }

  // One space, or one or two line feeds, between what is kept on either side of a drop.
  void separate(std::ptrdiff_t line_feeds) {
    if (out_.empty()) return;
    if (line_feeds == 0) {
      if (!is_white_space(static_cast<unsigned char>(out_.back()))) out_ += ' ';
      return;
    }
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    std::ptrdiff_t already = 0;
    for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++already;
    for (std::ptrdiff_t k = already; k < std::min<std::ptrdiff_t>(line_feeds, 2); ++k) out_ += '\n';
  }

  std::string_view input_;
  std::string out_;
  bool changed_ = false;
  std::size_t verbatim_end_ = 0;
};

// White space of dropped tokens, handed to the next token that is kept.
struct Carry {
  std::string ws;
  bool active = false;
  void add(const Token& t) {
    ws += t.ws;
    active = true;
  }
  void apply(Token& t) {
    if (!active) return;
    t.ws = std::move(ws) + t.ws;
    t.collapse = true;
    t.verbatim = false;
    ws.clear();
    active = false;
  }
};

// Leaders become a separator; entries are counted on the way.
class Leaders {
 public:
  Leaders(Writer& writer, LeaderEntries& entries) : writer_(writer), entries_(entries) {}

  void push(Token t) {
    if (t.marks) {
      if (!marks_.empty() && (has_line_feed(t.ws) || t.underscores != marks_.front().underscores)) resolve(nullptr);
      dots_ += t.dots;
      marks_.push_back(std::move(t));
      return;
    }
    resolve(&t);
    word(std::move(t));
  }

  std::optional<std::string> finish(Token tail, bool dropped) {
    resolve(nullptr);
    end_entry();
    return writer_.finish(tail, dropped || carry_.active);
  }

 private:
  // `next` is the word after the marks, when one follows on the same line.
  void resolve(const Token* next) {
    if (marks_.empty()) return;
    // Spaced dots cut short by a long title («sovrascrittura . . 135») still lead to a page.
    const bool spaced_to_page = marks_.size() >= 2 && next && !has_line_feed(next->ws) &&
                                page_reference(next->text).has_value();
    if (dots_ >= kLeaderDots || (marks_.size() >= 2 && dots_ >= kSpacedLeaderDots) || spaced_to_page) {
      for (const Token& m : marks_) carry_.add(m);
      end_entry();
      reading_references_ = true;
    } else {
      for (Token& m : marks_) word(std::move(m));
    }
    marks_.clear();
    dots_ = 0;
  }

  void word(Token t) {
    const bool counted = !t.marks;
    if (reading_references_) {
      const auto reference = counted ? page_reference(t.text) : std::nullopt;
      if (reference) {
        ++references_;
        largest_ = std::max(largest_, *reference);
      } else {
        end_entry();
      }
    }
    if (!reading_references_) {
      if (has_line_feed(t.ws)) since_boundary_ = 0;
      if (counted) ++since_boundary_;
    }
    if (counted) ++entries_.words;
    carry_.apply(t);
    writer_.emit(std::move(t));
  }

  void end_entry() {
    if (!reading_references_) return;
    reading_references_ = false;
    if (references_ > 0) {
      ++entries_.entries;
      entries_.entry_words += since_boundary_ + references_;
      entries_.largest_reference = std::max(entries_.largest_reference, largest_);
    }
    since_boundary_ = 0;
    references_ = 0;
    largest_ = 0;
  }

  Writer& writer_;
  LeaderEntries& entries_;
  Carry carry_;
  std::vector<Token> marks_;
  int dots_ = 0;
  bool reading_references_ = false;
  std::size_t since_boundary_ = 0;  // words since the last entry ended or the line began
  std::size_t references_ = 0;
  std::uint64_t largest_ = 0;
};

// Glyphs of a font without text and the short words that follow them.
class Debris {
 public:
  explicit Debris(Leaders& next) : next_(next) {}

  void push(Token t) {
    const bool glyph = t.junk && t.length <= 2;
    if (glyph) {
      // A second glyph before any longer word: everything since the first is debris.
      for (const Token& r : run_) carry_.add(r);
      run_.clear();
      carry_.add(t);
      active_ = true;
      return;
    }
    if (active_ && (t.length <= 2 || t.marks)) {
      run_.push_back(std::move(t));
      return;
    }
    resolve();
    pass(std::move(t));
  }

  std::optional<std::string> finish(Token tail) {
    resolve();
    return next_.finish(std::move(tail), carry_.active);
  }

 private:
  void resolve() {
    if (!active_) return;
    const bool debris = run_.size() >= 3 || std::ranges::all_of(run_, is_glyph_like);
    for (Token& r : run_) {
      if (debris) {
        carry_.add(r);
      } else {
        pass(std::move(r));
      }
    }
    run_.clear();
    active_ = false;
  }

  void pass(Token t) {
    carry_.apply(t);
    next_.push(std::move(t));
  }

  Leaders& next_;
  Carry carry_;
  std::vector<Token> run_;
  bool active_ = false;
};

// Splits valid UTF-8 into words (pieces at leaders) with their white space.
class Tokenizer {
 public:
  Tokenizer(std::string_view s, Debris& sink) : s_(s), sink_(sink) {}

  std::optional<std::string> run() {
    std::size_t i = 0;
    const std::size_t n = s_.size();
    while (true) {
      Token t;
      t.start = i;
      while (i < n) {
        std::size_t length = 0;
        const char32_t cp = decode(s_, i, length);
        if (!is_space(cp)) break;
        if (cp == U'\r' && i + 1 < n && s_[i + 1] == '\n') {
          t.verbatim = false;
        } else if (is_other_line_break(cp)) {
          t.ws += '\n';
          t.verbatim = false;
        } else {
          t.ws.append(s_.substr(i, length));
        }
        i += length;
      }
      if (i == n) {
        t.end = n;
        return sink_.finish(std::move(t));
      }
      i = word(std::move(t), i);
    }
  }

 private:
  // The word starting at `i` (after the white space already in `t`); returns its end.
  std::size_t word(Token t, std::size_t i) {
    const std::size_t n = s_.size();
    std::string marks;  // a run of leader marks not yet placed
    int dots = 0;
    bool underscores = false;
    std::size_t marks_start = i;
    bool marks_junk = false;
    // A piece with nothing in it (a word that starts with a leader) hands its white space on.
    const auto flush_piece = [&](std::size_t end) {
      if (t.text.empty() && !t.junk) return;
      t.end = end;
      sink_.push(std::move(t));
      t = Token{};
      t.start = end;
    };
    // A run of five dots or more is a piece of its own, and so is a word made only of marks.
    const auto place_marks = [&](bool word_ends, std::size_t end) {
      if (marks.empty()) return;
      if (dots >= kLeaderDots || (word_ends && t.text.empty() && !t.junk)) {
        flush_piece(marks_start);
        t.text = std::move(marks);
        t.length = code_point_count(t.text);
        t.marks = true;
        t.dots = dots;
        t.underscores = underscores;
        t.junk = marks_junk;
        t.verbatim = !marks_junk;
        flush_piece(end);
      } else {
        t.text += marks;
        t.length += code_point_count(marks);
        if (marks_junk) t.junk = true, t.verbatim = false;
      }
      marks.clear();
      dots = 0;
      marks_junk = false;
    };
    while (i < n) {
      std::size_t length = 0;
      const char32_t cp = decode(s_, i, length);
      if (is_space(cp)) break;
      if (is_junk(cp)) {
        if (marks.empty()) {
          t.junk = true;
          t.verbatim = false;
        } else {
          marks_junk = true;
        }
      } else if (const int d = leader_dots(cp); d > 0) {
        if (!marks.empty() && is_underscore(cp) != underscores) place_marks(false, i);
        if (marks.empty()) {
          marks_start = i;
          underscores = is_underscore(cp);
        }
        marks.append(s_.substr(i, length));
        dots += d;
      } else {
        place_marks(false, i);
        t.text.append(s_.substr(i, length));
        ++t.length;
      }
      i += length;
    }
    place_marks(true, i);
    flush_piece(i);
    return i;
  }

  std::string_view s_;
  Debris& sink_;
};

}  // namespace

std::optional<std::string> readable_text_if_changed(std::string_view utf8, LeaderEntries* entries) {
  LeaderEntries seen;
  Writer writer(utf8);
  Leaders leaders(writer, seen);
  Debris debris(leaders);
  auto out = Tokenizer(utf8, debris).run();
  if (entries) *entries = seen;
  return out;
}

std::string readable_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return readable_text(lossy_utf8(bytes));
  auto cleaned = readable_text_if_changed(bytes);
  return trim(cleaned ? std::string_view(*cleaned) : bytes);
}

}  // namespace corvia::text
