#include "documents/readers/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "documents/expansion_limits.hpp"
#include "documents/readers/encoding.hpp"

namespace corvia::documents::readers {
namespace {

// ---------------------------------------------------------------------------------------------
// The parser's memory. Gumbo allocates through the options' functions; all of it comes from this
// arena, which is freed in one go once the text is out. So
//  - the memory of a tree is counted, and a page whose tree passes the budget, or a stop asked
//    for while it is parsed, ends the parse at its next allocation (a longjmp back to
//    parse_in_arena: only gumbo's C frames lie in between, and all they hold is in the arena);
//  - the tree is never walked by gumbo_destroy_output, whose recursion a page of a million nested
//    elements would take past the thread's stack.
// Small blocks are cut from chunks in sixteen sizes of powers of two, and a freed one waits in its
// size's list for the next allocation of that size (gumbo frees a tag's buffers after each tag);
// large ones (text buffers, big vectors) come from malloc and go back when gumbo frees them, so a
// growing buffer does not leave each of its old copies behind.

class GumboArena {
 public:
  enum class Escape { None, OverBudget, Stopped };

  GumboArena(std::uint64_t budget, const std::stop_token& stop) : budget_(budget), stop_(stop) {}
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena() { release(); }

  // Frees every block: the tree of the last parse is gone, and the next parse starts from nothing
  // under the same budget (a page read in slices parses each in turn here).
  void reset() {
    release();
    chunk_used_ = 0;
    chunk_count_ = 0;
    std::fill(std::begin(free_), std::end(free_), nullptr);
    used_ = 0;
    escape_ = Escape::None;
  }

  static void* allocate(void* self, std::size_t size) { return static_cast<GumboArena*>(self)->take(size); }
  static void deallocate(void* self, void* block) {
    if (block) static_cast<GumboArena*>(self)->give_back(block);
  }

  [[nodiscard]] Escape escape() const { return escape_; }
  [[nodiscard]] std::uint64_t peak() const { return peak_; }
  std::jmp_buf jump{};

 private:
  // Every block is preceded by a word saying its kind: a large block, or the size class of a
  // small one.
  static constexpr std::size_t large_kind = 0x1A26E;
  static constexpr std::size_t align = 16;
  static constexpr std::size_t chunk_bytes = 1u << 20;
  static constexpr std::size_t first_chunk_bytes = 64u << 10;
  static constexpr std::size_t classes = 12;  // 16 bytes to 32 KiB
  static constexpr std::size_t large_bytes = align << (classes - 1);
  struct Chunk {
    Chunk* next;
    std::size_t size;
  };
  struct Large {
    Large* previous;
    Large* next;
    std::size_t size;
    std::size_t kind;
  };
  static_assert(sizeof(Large) % align == 0);

  static std::size_t round_up(std::size_t size) { return (size + align - 1) / align * align; }
  static std::size_t size_class(std::size_t size) {
    return size <= align ? 0 : static_cast<std::size_t>(std::bit_width(size - 1)) - 4;
  }

  // Leaves the parse: gumbo is never handed a null block, which it does not check for.
  [[noreturn]] void leave(Escape why) {
    escape_ = why;
    std::longjmp(jump, 1);
  }

  void count(std::uint64_t bytes) {
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    if (used_ > budget_) leave(Escape::OverBudget);
  }

  void* take(std::size_t size) {
    // Gumbo allocates for every token and node: the stop token is seen within microseconds.
    if (stop_.stop_requested()) leave(Escape::Stopped);
    if (size > budget_) leave(Escape::OverBudget);
    if (size > large_bytes) {
      const std::size_t total = sizeof(Large) + round_up(size);
      count(total);
      auto* block = static_cast<Large*>(std::malloc(total));
      if (!block) leave(Escape::OverBudget);
      block->previous = nullptr;
      block->next = large_;
      block->size = total;
      block->kind = large_kind;
      if (large_) large_->previous = block;
      large_ = block;
      return block + 1;
    }
    const std::size_t c = size_class(size);
    if (void* reused = free_[c]) {
      free_[c] = *static_cast<void**>(reused);
      return reused;
    }
    const std::size_t need = align + (align << c);
    if (!chunks_ || chunk_used_ + need > chunks_->size) {
      // Chunks grow from 64 KiB to 1 MiB: a small page touches little memory.
      const std::size_t bytes = std::max(std::min(chunk_bytes, first_chunk_bytes << std::min(chunk_count_++, 4u)),
                                         round_up(sizeof(Chunk)) + need);
      count(bytes);
      auto* chunk = static_cast<Chunk*>(std::malloc(bytes));
      if (!chunk) leave(Escape::OverBudget);
      chunk->next = chunks_;
      chunk->size = bytes;
      chunks_ = chunk;
      chunk_used_ = round_up(sizeof(Chunk));
    }
    char* block = reinterpret_cast<char*>(chunks_) + chunk_used_;
    chunk_used_ += need;
    reinterpret_cast<std::size_t*>(block + align)[-1] = c;
    return block + align;
  }

  void give_back(void* block) {
    const std::size_t kind = static_cast<std::size_t*>(block)[-1];
    if (kind < classes) {
      *static_cast<void**>(block) = free_[kind];
      free_[kind] = block;
      return;
    }
    Large* large = static_cast<Large*>(block) - 1;
    if (large->previous) large->previous->next = large->next;
    if (large->next) large->next->previous = large->previous;
    if (large_ == large) large_ = large->next;
    used_ -= large->size;
    std::free(large);
  }

  void release() {
    while (chunks_) {
      Chunk* next = chunks_->next;
      std::free(chunks_);
      chunks_ = next;
    }
    while (large_) {
      Large* next = large_->next;
      std::free(large_);
      large_ = next;
    }
  }

  std::uint64_t budget_;
  const std::stop_token& stop_;
  Chunk* chunks_ = nullptr;
  std::size_t chunk_used_ = 0;
  unsigned chunk_count_ = 0;
  Large* large_ = nullptr;
  void* free_[classes] = {};
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
  Escape escape_ = Escape::None;
};

// Nothing here but the jump target: no object of this frame lives across the longjmp.
GumboOutput* parse_in_arena(GumboArena& arena, const GumboOptions& options, const char* data, std::size_t size) {
  if (setjmp(arena.jump) != 0) return nullptr;
  return gumbo_parse_with_options(&options, data, size);
}

// What a page's tree may take: gumbo's tree of a real page is 10 to 15 times the page (a node,
// its attribute vectors and its copied text), of a page of nothing but short tags up to 20 times;
// 64 MiB for any page, 32 times beyond, 2 GiB at most, in whole mebibytes.
std::uint64_t tree_budget(std::uint64_t page_bytes) {
  const std::uint64_t budget = std::clamp<std::uint64_t>(page_bytes * 32, 64ull << 20, 2ull << 30);
  return (budget + (1ull << 20) - 1) >> 20 << 20;
}

// ---------------------------------------------------------------------------------------------
// The charset a page declares.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (lower(text[k]) != prefix[k]) return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The charset named in a content attribute ("text/html; charset=iso-8859-1"), as the HTML
// standard's algorithm for extracting a character encoding from a meta element reads it.
std::string charset_in_content(std::string_view content) {
  std::size_t at = 0;
  while (true) {
    const std::string low = lowered(content);
    at = low.find("charset", at);
    if (at == std::string::npos) return {};
    std::size_t k = at + 7;
    while (k < content.size() && is_space(content[k])) ++k;
    if (k >= content.size() || content[k] != '=') {
      at = k;
      continue;
    }
    ++k;
    while (k < content.size() && is_space(content[k])) ++k;
    if (k >= content.size()) return {};
    if (content[k] == '"' || content[k] == '\'') {
      const char quote = content[k];
      const auto end = content.find(quote, k + 1);
      if (end == std::string_view::npos) return {};
      return std::string(content.substr(k + 1, end - k - 1));
    }
    std::size_t end = k;
    while (end < content.size() && !is_space(content[end]) && content[end] != ';') ++end;
    return std::string(content.substr(k, end - k));
  }
}

// One attribute of a tag, read from `pos` as the prescan of the HTML standard reads it; false at
// the tag's end.
bool next_attribute(std::string_view bytes, std::size_t& pos, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  while (pos < bytes.size() && (is_space(bytes[pos]) || bytes[pos] == '/')) ++pos;
  if (pos >= bytes.size() || bytes[pos] == '>') return false;
  while (pos < bytes.size()) {
    const char c = bytes[pos];
    if (c == '=' && !name.empty()) break;
    if (is_space(c) || c == '/' || c == '>') break;
    name.push_back(lower(c));
    ++pos;
  }
  while (pos < bytes.size() && is_space(bytes[pos])) ++pos;
  if (pos >= bytes.size() || bytes[pos] != '=') return true;
  ++pos;
  while (pos < bytes.size() && is_space(bytes[pos])) ++pos;
  if (pos >= bytes.size()) return true;
  if (bytes[pos] == '"' || bytes[pos] == '\'') {
    const char quote = bytes[pos++];
    while (pos < bytes.size() && bytes[pos] != quote) value.push_back(lower(bytes[pos++]));
    if (pos < bytes.size()) ++pos;
    return true;
  }
  while (pos < bytes.size() && !is_space(bytes[pos]) && bytes[pos] != '>') value.push_back(lower(bytes[pos++]));
  return true;
}

std::string meta_charset(std::string_view bytes) {
  std::size_t pos = 0;
  std::string name, value;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    if (rest.starts_with("<!--")) {
      const auto end = bytes.find("-->", pos + 4);
      if (end == std::string_view::npos) return {};
      pos = end + 3;
    } else if (starts_with_ignoring_case(rest, "<meta") && rest.size() > 5 && (is_space(rest[5]) || rest[5] == '/')) {
      pos += 5;
      bool got_pragma = false;
      std::string charset, content_charset;
      while (next_attribute(bytes, pos, name, value)) {
        if (name == "http-equiv" && value == "content-type") got_pragma = true;
        if (name == "charset" && charset.empty()) charset = value;
        if (name == "content" && content_charset.empty()) content_charset = charset_in_content(value);
      }
      if (!charset.empty()) return charset;
      if (got_pragma && !content_charset.empty()) return content_charset;
      ++pos;
    } else if (rest.size() > 1 && rest[0] == '<' &&
               (std::isalpha(static_cast<unsigned char>(rest[1])) ||
                (rest[1] == '/' && rest.size() > 2 && std::isalpha(static_cast<unsigned char>(rest[2]))))) {
      // Another tag: its attributes are read past, so that a '>' or a "<meta" inside a quoted
      // value ends nothing.
      pos += rest[1] == '/' ? 2 : 1;
      while (pos < bytes.size() && !is_space(bytes[pos]) && bytes[pos] != '>') ++pos;
      while (next_attribute(bytes, pos, name, value)) {
      }
      ++pos;
    } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
      const auto end = bytes.find('>', pos + 2);
      if (end == std::string_view::npos) return {};
      pos = end + 1;
    } else {
      ++pos;
    }
  }
  return {};
}

std::string xml_declared_charset(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return {};
  const auto end = bytes.find("?>");
  const std::string_view declaration = bytes.substr(0, end);
  const auto at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t k = at + 8;
  while (k < declaration.size() && is_space(declaration[k])) ++k;
  if (k >= declaration.size() || declaration[k] != '=') return {};
  ++k;
  while (k < declaration.size() && is_space(declaration[k])) ++k;
  if (k >= declaration.size() || (declaration[k] != '"' && declaration[k] != '\'')) return {};
  const auto close = declaration.find(declaration[k], k + 1);
  if (close == std::string_view::npos) return {};
  return std::string(declaration.substr(k + 1, close - k - 1));
}

// How much of the start of a page the charset is looked for in. Browsers prescan 1024 bytes and
// switch on a later declaration while they parse; a saved page's head can hold kilobytes of
// scripts before its meta.
constexpr std::size_t prescan_bytes = 8u << 10;

// The page as UTF-8: a view of its own bytes when they are UTF-8 already (gumbo turns what is
// invalid in them into U+FFFD), else the converted text in `storage`.
std::expected<std::string_view, DocumentError> page_text(std::string_view bytes, bool xhtml, bool utf8,
                                                         const std::stop_token& stop, std::string& storage) {
  if (utf8) return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
  std::expected<std::string, DocumentError> converted;
  if (const auto mark = encoding::byte_order_mark(bytes)) {
    const std::string_view rest = bytes.substr(mark->length);
    if (mark->charset == "UTF-8") return rest;
    converted = encoding::to_utf8(rest, mark->charset, stop);
  } else {
    const std::string label = declared_charset(bytes, xhtml);
    const std::optional<std::string> charset = label.empty() ? std::nullopt : encoding::charset_for_label(label);
    if (charset && *charset == "UTF-8") return bytes;
    if (charset) {
      converted = encoding::to_utf8(bytes, *charset, stop);
    } else {
      // Nothing declared (XML's default is UTF-8, and so is most of what is written now): valid
      // UTF-8 is taken as it is, anything else goes to the detector, tags looked past.
      if (encoding::valid_utf8(bytes)) return bytes;
      converted = encoding::decode_unmarked(bytes, stop, limits::max_text_bytes, true);
    }
  }
  if (!converted) return std::unexpected(std::move(converted.error()));
  storage = std::move(*converted);
  return std::string_view(storage);
}

// The elements whose content an HTML parser reads as raw text up to their end tag. In XHTML one
// of them may be self-closed (<title/>, <script src="…"/>), which HTML does not know: read as
// HTML, the rest of the document would become its content.
constexpr std::string_view raw_text_elements[] = {"script", "style", "title", "textarea", "xmp",
                                                  "iframe", "noembed", "noframes", "noscript"};

// `text` with each self-closed raw text element given its end tag at once; nullopt when there
// is none.
std::optional<std::string> close_raw_text_elements(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view name;
    for (const std::string_view candidate : raw_text_elements) {
      if (starts_with_ignoring_case(text.substr(pos), candidate) && pos + candidate.size() < text.size() &&
          (is_space(text[pos + candidate.size()]) || text[pos + candidate.size()] == '/')) {
        name = candidate;
        break;
      }
    }
    if (name.empty()) continue;
    // The tag's end, past quoted attribute values.
    std::size_t k = pos + name.size();
    char quote = 0;
    while (k < text.size() && (quote || text[k] != '>')) {
      if (quote && text[k] == quote) {
        quote = 0;
      } else if (!quote && (text[k] == '"' || text[k] == '\'')) {
        quote = text[k];
      }
      ++k;
    }
    if (k >= text.size()) break;
    if (text[k - 1] == '/') {
      if (!out) out.emplace().reserve(text.size() + 64);
      out->append(text.substr(copied, k - 1 - copied));
      out->append("></");
      out->append(name);
      out->push_back('>');
      copied = k + 1;
    }
    pos = k + 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// ---------------------------------------------------------------------------------------------
// How deep a page nests its elements, told before gumbo builds its tree. Gumbo checks the scope
// of most tags by walking up the stack of open elements, so its time grows with the number of
// tags times their depth: a page of 100,000 nested <div> takes four seconds, 20,000 nested tables
// more than a minute. Browsers cap the depth of the tree (Blink at 512); real pages stay under a
// hundred levels. The estimate counts the elements that stay open until their end tag (neither
// void nor of those whose end tag may be left out, such as p, li or td).

struct Nesting {
  std::uint64_t deepest = 0;
  std::uint64_t work = 0;  // the depth at each start tag, summed
};
constexpr std::uint64_t max_nesting = 2000;
constexpr std::uint64_t max_nesting_work = 2'000'000'000;

bool is_tag_letter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == ':'; }

bool stays_open(std::string_view name) {
  static constexpr std::string_view not_counted[] = {
      // void elements
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
      "keygen", "basefont", "bgsound", "frame", "image",
      // end tag optional
      "p", "li", "dt", "dd", "tr", "td", "th", "thead", "tbody", "tfoot", "option", "optgroup", "colgroup",
      "caption", "rb", "rt", "rp", "rtc", "html", "head", "body"};
  return std::ranges::find(not_counted, name) == std::end(not_counted);
}

Nesting nesting(std::string_view page) {
  Nesting out;
  std::uint64_t depth = 0;
  std::size_t pos = 0;
  std::string name;
  while ((pos = page.find('<', pos)) != std::string_view::npos) {
    ++pos;
    if (page.substr(pos).starts_with("!--")) {
      const auto end = page.find("-->", pos + 3);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const bool closing = pos < page.size() && page[pos] == '/';
    std::size_t k = closing ? pos + 1 : pos;
    if (k >= page.size() || !std::isalpha(static_cast<unsigned char>(page[k]))) continue;
    name.clear();
    while (k < page.size() && is_tag_letter(page[k])) name.push_back(lower(page[k++]));
    if (!stays_open(name)) continue;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    // A raw text element's content is text up to its end tag, whatever it looks like.
    if (std::ranges::find(raw_text_elements, std::string_view(name)) != std::end(raw_text_elements)) {
      std::size_t end = k;
      while ((end = page.find("</", end)) != std::string_view::npos &&
             !starts_with_ignoring_case(page.substr(end + 2), name)) {
        end += 2;
      }
      if (end == std::string_view::npos) break;
      pos = end + 2 + name.size();
      continue;
    }
    // A self-closed element (XHTML's <div/>) does not stay open in XML; in HTML it does, but
    // counting it would only make the estimate stricter than needed.
    const auto close = page.find('>', k);
    if (close != std::string_view::npos && close > 0 && page[close - 1] == '/') continue;
    ++depth;
    out.deepest = std::max(out.deepest, depth);
    out.work += depth;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Slices of a large page. Gumbo's tree of a page costs 10 to 15 times the page, so a page past a
// few hundred kilobytes is parsed a slice at a time: its text is cut just before the start tag
// of a block, at a point where the elements open are only plain containers (div, section…), and
// each slice after the first is parsed behind a prefix that opens those containers again, so the
// parser is back in the state it had at the cut. The cuts are found by a scan of the tags that
// follows the tokenizer (comments, raw text, quoted attribute values) and keeps its own stack of
// open elements; the scan only proposes them. Each slice but the last ends with a marker element,
// which the parser inserts where the next element would go: its ancestors are the parser's real
// stack of open elements at the cut, and the formatting elements the parser carries on (an <a/>
// of XHTML, read as HTML, stays active past its heading's end; a <b> left open across a </p>)
// are rebuilt around it, in order. A cut is taken only when the stack is exactly the containers
// the next slice's prefix opens (a <p> may stay open: the next slice's first tag closes it, as it
// does in the whole page); the formatting elements carried on are put back in the parser's list
// by that prefix too (opened inside an element that its end tag closes at once).

// Elements that only hold blocks and give nothing to the text but the breaks around them.
bool is_plain_container(std::string_view name) {
  static constexpr std::string_view names[] = {"div",    "section", "article", "main",       "header", "footer",
                                               "nav",    "aside",   "center",  "blockquote", "address", "figure"};
  return std::ranges::find(names, name) != std::end(names);
}

// Start tags a slice may begin with: each closes a <p> left open before it whatever the document's
// quirks mode (unlike <table>), and starts a block.
bool begins_slice(std::string_view name) {
  static constexpr std::string_view names[] = {"p",  "div", "section", "article", "main", "header", "footer", "nav",
                                               "aside", "center", "blockquote", "address", "figure", "h1", "h2", "h3",
                                               "h4", "h5", "h6", "ul", "ol", "dl", "pre"};
  return std::ranges::find(names, name) != std::end(names);
}

// The formatting elements: the parser keeps them in its list of active formatting elements and
// rebuilds them around text after their element closed.
bool is_formatting(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_B:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_I:
    case GUMBO_TAG_NOBR:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_U:
      return true;
    default:
      return false;
  }
}

// Elements that never stay open (void), or whose end the parser finds by itself and that only
// live inside elements the scan does keep (p, li, td…), or that change nothing the scan keeps.
bool not_kept(std::string_view name) {
  static constexpr std::string_view names[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
      "keygen", "basefont", "bgsound", "frame", "image", "p", "li", "dt", "dd", "tr", "td", "th", "thead", "tbody",
      "tfoot", "option", "optgroup", "colgroup", "caption", "rb", "rt", "rp", "rtc", "head"};
  return std::ranges::find(names, name) != std::end(names);
}

// The end of the comment whose "<!--" is at `at` (the position after its '>'), as the tokenizer
// ends one: "<!-->" and "<!--->" are whole comments, else the first "-->" or "--!>".
std::size_t comment_end(std::string_view page, std::size_t at) {
  const std::size_t body = at + 4;
  if (page.substr(body).starts_with(">")) return body + 1;
  if (page.substr(body).starts_with("->")) return body + 2;
  const std::size_t plain = page.find("-->", body);
  const std::size_t bang = page.find("--!>", body);
  if (plain == std::string_view::npos && bang == std::string_view::npos) return std::string_view::npos;
  return plain <= bang ? plain + 3 : bang + 4;
}

// A tag's name from `k`, as the tokenizer reads it (up to white space, '/' or '>'), lower-cased.
std::size_t read_tag_name(std::string_view page, std::size_t k, std::string& name) {
  name.clear();
  while (k < page.size() && !is_space(page[k]) && page[k] != '/' && page[k] != '>') name.push_back(lower(page[k++]));
  return k;
}

// The cuts of `page` (UTF-8): where a slice may begin, the '<' of a start tag; each at least `slice_bytes` after the one before; empty when the
// page has none or holds something that a slice's parse could not match (a frameset, an html or
// body tag after the first cut, whose attributes the parser would give to the whole page, a
// script the scan cannot follow).
std::vector<std::size_t> slice_points(std::string_view page, std::size_t slice_bytes) {
  struct Open {
    std::string name;
    bool plain;
  };
  std::vector<std::size_t> cuts;
  std::vector<Open> stack;
  std::size_t not_plain = 0;  // entries of the stack that are not plain containers
  bool form_open = false;     // the parser's form pointer: set by <form>, cleared by </form>
  std::size_t last = 0;
  std::string name, attribute, value;

  const auto pop_to = [&](std::size_t index) {
    while (stack.size() > index) {
      if (!stack.back().plain) --not_plain;
      stack.pop_back();
    }
  };
  const auto foreign = [&] {
    return std::ranges::any_of(stack, [](const Open& open) { return open.name == "svg" || open.name == "math"; });
  };

  std::size_t pos = 0;
  while ((pos = page.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = page.substr(pos);
    if (rest.starts_with("<!--")) {
      pos = comment_end(page, pos);
      if (pos == std::string_view::npos) break;
      continue;
    }
    if (rest.starts_with("<![CDATA[") && foreign()) {
      const auto end = page.find("]]>", pos + 9);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    const std::size_t name_at = closing ? pos + 2 : pos + 1;
    if (rest.starts_with("<!") || rest.starts_with("<?") ||
        (closing && name_at < page.size() && page[name_at] != '>' &&
         !std::isalpha(static_cast<unsigned char>(page[name_at])))) {
      // A doctype or a bogus comment: up to the first '>'.
      pos = page.find('>', pos);
      if (pos == std::string_view::npos) break;
      ++pos;
      continue;
    }
    if (name_at >= page.size() || !std::isalpha(static_cast<unsigned char>(page[name_at]))) {
      ++pos;
      continue;
    }
    const std::size_t tag_at = pos;
    pos = read_tag_name(page, name_at, name);
    bool hides = false;
    while (next_attribute(page, pos, attribute, value)) {
      if (attribute == "hidden") hides = true;
      if (attribute == "style" && (value.find("display") != std::string::npos ||
                                   value.find("visibility") != std::string::npos ||
                                   value.find('&') != std::string::npos)) {
        hides = true;
      }
    }
    if (pos >= page.size()) break;
    const bool self_closed = page[pos - 1] == '/';
    ++pos;

    if (closing) {
      if (name == "form") form_open = false;
      // The parser closes the element and those opened inside it (or ignores the tag): where the
      // scan's guess is wrong, the check at the cut finds it out.
      for (std::size_t k = stack.size(); k-- > 0;) {
        if (stack[k].name == name) {
          pop_to(k);
          break;
        }
      }
      continue;
    }

    if (name == "frameset") return {};
    if (name == "html" || name == "body") {
      if (!cuts.empty()) return {};
      continue;
    }
    if (begins_slice(name) && not_plain == 0 && !form_open && tag_at - last >= slice_bytes) {
      cuts.push_back(tag_at);
      last = tag_at;
    }
    if (name == "plaintext") break;  // the rest of the page is its text
    if (std::ranges::find(raw_text_elements, std::string_view(name)) != std::end(raw_text_elements)) {
      // Text up to its end tag ("</script" then white space, '/' or '>'). Script text holding
      // "<!--" then "<script" may hide its end tag from the parser (the double escaped state),
      // and the scan would lose its place: such a page is parsed whole.
      std::size_t end = pos;
      while ((end = page.find("</", end)) != std::string_view::npos) {
        const std::size_t after = end + 2 + name.size();
        if (starts_with_ignoring_case(page.substr(end + 2), name) &&
            (after >= page.size() || is_space(page[after]) || page[after] == '/' || page[after] == '>')) {
          break;
        }
        end += 2;
      }
      if (end == std::string_view::npos) break;
      if (name == "script") {
        const std::string script = lowered(page.substr(pos, end - pos));
        const auto escape = script.find("<!--");
        if (escape != std::string::npos && script.find("<script", escape) != std::string::npos) return {};
      }
      pos = end;
      continue;
    }
    if (not_kept(name)) continue;
    if (self_closed && foreign()) continue;
    if (name == "form") form_open = true;
    const bool plain = is_plain_container(name) && !hides;
    if (!plain) ++not_plain;
    stack.push_back({name, plain});
  }
  return cuts;
}

// The doctype a page opens with (after white space, comments and an XML declaration), which
// sets the parser's quirks mode; empty when none.
std::string_view leading_doctype(std::string_view page) {
  std::size_t pos = 0;
  while (pos < page.size()) {
    if (is_space(page[pos])) {
      ++pos;
    } else if (page.substr(pos).starts_with("<!--")) {
      pos = comment_end(page, pos);
      if (pos == std::string_view::npos) return {};
    } else if (page.substr(pos).starts_with("<?")) {
      pos = page.find('>', pos);
      if (pos == std::string_view::npos) return {};
      ++pos;
    } else if (starts_with_ignoring_case(page.substr(pos), "<!doctype")) {
      const auto end = page.find('>', pos);
      return end == std::string_view::npos ? std::string_view() : page.substr(pos, end + 1 - pos);
    } else {
      return {};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The text of the tree.

bool has_attribute(const GumboElement& element, const char* name) {
  return gumbo_get_attribute(&element.attributes, name) != nullptr;
}

// The name of an element gumbo does not know (GUMBO_TAG_UNKNOWN), lower-cased.
std::string unknown_tag_name(const GumboElement& element) {
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return lowered(std::string_view(piece.data ? piece.data : "", piece.data ? piece.length : 0));
}

// Hidden by the hidden attribute (but not "until-found": the browser's find shows that text), by
// an inline style, or a dialog that is not open.
bool is_hidden(const GumboElement& element) {
  if (const GumboAttribute* hidden = gumbo_get_attribute(&element.attributes, "hidden")) {
    if (lowered(hidden->value) != "until-found") return true;
  }
  if (const GumboAttribute* style = gumbo_get_attribute(&element.attributes, "style")) {
    std::string compact;
    for (const char* c = style->value; *c; ++c) {
      if (!is_space(*c)) compact.push_back(lower(*c));
    }
    if (compact.find("display:none") != std::string::npos || compact.find("visibility:hidden") != std::string::npos ||
        compact.find("visibility:collapse") != std::string::npos) {
      return true;
    }
  }
  if (element.tag == GUMBO_TAG_UNKNOWN && !has_attribute(element, "open") && unknown_tag_name(element) == "dialog") {
    return true;
  }
  return false;
}

// Elements whose content is never shown as text.
bool is_skipped(const GumboElement& element) {
  switch (element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_RP:
    case GUMBO_TAG_ANNOTATION_XML:
      return true;
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_DESC:
      // In SVG, a title or a description is a tooltip, not text on the page.
      return element.tag_namespace == GUMBO_NAMESPACE_SVG;
    default:
      return is_hidden(element);
  }
}

// How far apart a block sets its text: 2 a blank line, 1 a line break, 0 none (inline).
int block_break(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HGROUP:
      return 2;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_TEXTAREA:
      return 1;
    default:
      return 0;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// A heading longer than this is a page wrapped in a heading element, not a title: its text is
// kept as text.
constexpr std::size_t max_heading_bytes = 2048;

// The length of the blank at `k`: HTML's white space, or a no-break space (U+00A0), which pages
// use to fill empty cells and to space things out and which reads as a space in the text.
std::size_t blank_length(std::string_view text, std::size_t k) {
  if (is_space(text[k])) return 1;
  if (text[k] == '\xC2' && k + 1 < text.size() && text[k + 1] == '\xA0') return 2;
  return 0;
}

// Writes the parts of one document: text with its breaks, list markers and cell separators, cut
// into a new part at each heading.
class PartWriter {
 public:
  PartWriter(std::vector<ExtractedPage>& pages, std::uint64_t text_left, std::optional<std::string> lead_section)
      : pages_(pages), text_left_(text_left), section_(std::move(lead_section)) {}

  // Text of the document: collapsed as a browser does, or as it is inside pre.
  void text(std::string_view run, bool preformatted) {
    if (heading_level_ > 0) {
      collapse_into(heading_, run, heading_space_);
      return;
    }
    if (preformatted) {
      if (!run.empty()) put(run);
      return;
    }
    std::size_t k = 0;
    while (k < run.size()) {
      if (const std::size_t blank = blank_length(run, k); blank > 0) {
        if (!line_start()) pending_space_ = true;
        k += blank;
        continue;
      }
      std::size_t end = k;
      while (end < run.size() && blank_length(run, end) == 0) ++end;
      put(run.substr(k, end - k));
      k = end;
    }
  }

  void request_break(int level) {
    if (heading_level_ > 0) {
      heading_space_ = !heading_.empty();
      return;
    }
    if (!current_.empty()) pending_break_ = std::max(pending_break_, level);
    pending_space_ = false;
    pending_separator_ = false;
  }
  // Written before the next text, at the start of its line: a list item's marker.
  void set_marker(std::string marker) { marker_ = std::move(marker); }
  // The next text, if on the same line, is a new cell of a table row.
  void separate_cell() {
    if (heading_level_ == 0 && pending_break_ == 0 && !current_.empty()) pending_separator_ = true;
  }

  void begin_heading(int level) {
    if (heading_level_ == 0) {
      heading_level_ = level;
      heading_.clear();
      heading_space_ = false;
    }
    ++heading_depth_;
  }
  void end_heading() {
    if (heading_depth_ == 0 || --heading_depth_ > 0) return;
    const int level = heading_level_;
    heading_level_ = 0;
    std::string title = std::move(heading_);
    heading_.clear();
    if (title.empty()) return;
    if (title.size() > max_heading_bytes) {
      request_break(2);
      text(title, false);
      request_break(2);
      return;
    }
    finish_part();
    current_ = heading_marks(level);
    current_ += ' ';
    current_ += title;
    count(current_.size());
    section_ = std::move(title);
    pending_break_ = 2;
  }

  // Ends the last part. Then pages_ holds every part with text.
  void finish() {
    if (heading_depth_ > 0) {
      heading_depth_ = 1;
      end_heading();
    }
    finish_part();
  }

  [[nodiscard]] bool over_bound() const { return written_ > text_left_; }
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  [[nodiscard]] bool line_start() const { return current_.empty() || pending_break_ > 0; }

  static void collapse_into(std::string& out, std::string_view run, bool& space) {
    std::size_t k = 0;
    while (k < run.size()) {
      if (const std::size_t blank = blank_length(run, k); blank > 0) {
        space = !out.empty();
        k += blank;
        continue;
      }
      if (space) out.push_back(' ');
      space = false;
      out.push_back(run[k++]);
    }
  }

  void put(std::string_view run) {
    const std::size_t before = current_.size();
    if (!current_.empty()) {
      if (pending_break_ > 0) {
        current_ += pending_break_ == 2 ? "\n\n" : "\n";
      } else if (pending_separator_) {
        current_ += " | ";
      } else if (pending_space_) {
        current_ += ' ';
      }
    }
    if (!marker_.empty() && (before == 0 || pending_break_ > 0)) current_ += marker_;
    marker_.clear();
    pending_break_ = 0;
    pending_space_ = false;
    pending_separator_ = false;
    current_ += run;
    count(current_.size() - before);
  }

  void count(std::size_t bytes) { written_ += bytes; }

  void finish_part() {
    while (!current_.empty() && (is_space(current_.back()))) current_.pop_back();
    if (!current_.empty() && !over_bound()) {
      pages_.push_back({std::nullopt, std::move(current_), section_});
    }
    current_.clear();
    pending_break_ = 0;
    pending_space_ = false;
    pending_separator_ = false;
    marker_.clear();
  }

  std::vector<ExtractedPage>& pages_;
  std::uint64_t text_left_;
  std::uint64_t written_ = 0;
  std::optional<std::string> section_;
  std::string current_;
  int pending_break_ = 0;
  bool pending_space_ = false;
  bool pending_separator_ = false;
  std::string marker_;
  int heading_level_ = 0;
  int heading_depth_ = 0;
  std::string heading_;
  bool heading_space_ = false;
};

// The text of the first <title> in the document's head, collapsed; empty when none.
std::string document_title(const GumboNode* root) {
  if (!root || root->type != GUMBO_NODE_ELEMENT) return {};
  const GumboVector& children = root->v.element.children;
  for (unsigned k = 0; k < children.length; ++k) {
    const auto* head = static_cast<const GumboNode*>(children.data[k]);
    if (head->type != GUMBO_NODE_ELEMENT || head->v.element.tag != GUMBO_TAG_HEAD) continue;
    const GumboVector& items = head->v.element.children;
    for (unsigned i = 0; i < items.length; ++i) {
      const auto* title = static_cast<const GumboNode*>(items.data[i]);
      if (title->type != GUMBO_NODE_ELEMENT || title->v.element.tag != GUMBO_TAG_TITLE) continue;
      std::string out;
      bool space = false;
      const GumboVector& texts = title->v.element.children;
      for (unsigned t = 0; t < texts.length; ++t) {
        const auto* node = static_cast<const GumboNode*>(texts.data[t]);
        if (node->type != GUMBO_NODE_TEXT && node->type != GUMBO_NODE_WHITESPACE) continue;
        for (const char* c = node->v.text.text; *c; ++c) {
          if (is_space(*c)) {
            space = !out.empty();
            continue;
          }
          if (space) out.push_back(' ');
          space = false;
          out.push_back(*c);
        }
      }
      return out.size() > max_heading_bytes ? std::string() : out;
    }
  }
  return {};
}

// How often the walk looks at the stop token: every this many nodes.
constexpr unsigned stop_check_nodes = 4096;

// Walks the tree from `root` in document order, with an explicit stack (a page may nest elements
// a million deep), and writes its visible text. For a slice of a page: the elements whose tags
// lie in `prefix` were opened again by the slice's prefix (entered already, in the slice before:
// they give no break on entering), `open_at_end` are the elements still open where the slice was
// cut (left in a slice after), and `marker` the element marking that cut, which gives nothing.
std::expected<void, DocumentError> write_tree(const GumboNode* root, PartWriter& writer, const std::stop_token& stop,
                                              std::string_view prefix = {},
                                              std::span<const GumboNode* const> open_at_end = {},
                                              const GumboNode* marker = nullptr) {
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    int list_number;  // of an ordered list: the next item's number; -1 for a list without numbers
  };
  std::vector<Frame> stack;
  std::vector<std::size_t> lists;  // the stack's indices of the enclosing ul, ol and menu
  int preformatted = 0;
  unsigned seen = 0;

  const auto is_list = [](const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    return tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_MENU;
  };

  // A clone the parser made of a prefix's formatting element (rebuilding it around text, or in
  // its adoption agency) keeps the tag's text but is an element of this slice.
  const auto reopened = [&](const GumboNode* node) {
    const char* tag = node->v.element.original_tag.data;
    constexpr unsigned clones =
        GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    return tag != nullptr && !prefix.empty() && tag >= prefix.data() && tag < prefix.data() + prefix.size() &&
           (node->parse_flags & clones) == 0;
  };

  // Opens an element: false when its content is not walked.
  const auto enter = [&](const GumboNode* node) -> bool {
    if (reopened(node)) return true;
    const GumboElement& element = node->v.element;
    if (is_skipped(element)) return false;
    const GumboTag tag = element.tag;
    if (const int level = heading_level(tag); level > 0) {
      writer.request_break(2);
      writer.begin_heading(level);
      return true;
    }
    if (tag == GUMBO_TAG_BR) {
      writer.request_break(1);
      return false;
    }
    if (const int level = block_break(tag); level > 0) writer.request_break(level);
    if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_PLAINTEXT ||
        tag == GUMBO_TAG_TEXTAREA) {
      ++preformatted;
    }
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) writer.separate_cell();
    if (tag == GUMBO_TAG_LI) {
      // The innermost list says the marker; nested lists are indented two spaces a level (up to
      // eight levels: deeper nesting is no layout anyone reads).
      const std::size_t depth = lists.empty() ? 0 : std::min<std::size_t>(lists.size() - 1, 8);
      std::string marker(depth * 2, ' ');
      Frame* list = lists.empty() ? nullptr : &stack[lists.back()];
      if (list && list->list_number >= 0) {
        marker += std::to_string(list->list_number++) + ". ";
      } else {
        marker += "- ";
      }
      writer.set_marker(std::move(marker));
    }
    return true;
  };

  const auto leave = [&](const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    if (heading_level(tag) > 0) {
      writer.end_heading();
      writer.request_break(2);
      return;
    }
    if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_PLAINTEXT ||
        tag == GUMBO_TAG_TEXTAREA) {
      --preformatted;
    }
    if (const int level = block_break(tag); level > 0) writer.request_break(level);
  };

  const auto push = [&](const GumboNode* node) {
    int number = -1;
    if (node->v.element.tag == GUMBO_TAG_OL) {
      number = 1;
      if (const GumboAttribute* start = gumbo_get_attribute(&node->v.element.attributes, "start")) {
        char* end = nullptr;
        const long value = std::strtol(start->value, &end, 10);
        if (end != start->value && value >= 0 && value < 1000000000) number = static_cast<int>(value);
      }
    }
    if (is_list(node)) lists.push_back(stack.size());
    stack.push_back({node, 0, number});
  };

  if (root->type == GUMBO_NODE_ELEMENT || root->type == GUMBO_NODE_TEMPLATE) {
    if (root->type == GUMBO_NODE_TEMPLATE || !enter(root)) return {};
    push(root);
  }
  while (!stack.empty()) {
    if (++seen % stop_check_nodes == 0) {
      if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
      if (writer.over_bound()) return {};
    }
    Frame& frame = stack.back();
    const GumboVector& children = frame.node->v.element.children;
    if (frame.next_child >= children.length) {
      if (std::ranges::find(open_at_end, frame.node) == open_at_end.end()) leave(frame.node);
      if (!lists.empty() && lists.back() == stack.size() - 1) lists.pop_back();
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        writer.text(child->v.text.text, preformatted > 0);
        break;
      case GUMBO_NODE_ELEMENT:
        if (child != marker && enter(child)) push(child);
        break;
      default:  // comments, templates
        break;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Parsing, whole or in slices.

GumboOptions arena_options(GumboArena& arena) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::allocate;
  options.deallocator = &GumboArena::deallocate;
  options.userdata = &arena;
  // Parse errors are of no use here, and gumbo copies the stack of open elements into each one.
  options.max_errors = 0;
  return options;
}

// Why a parse in `arena` ended early: a stop, or the tree's budget for a page of `page_bytes`.
DocumentError parse_failure(const GumboArena& arena, std::size_t page_bytes) {
  if (arena.escape() == GumboArena::Escape::Stopped) return DocumentError::stopped();
  return DocumentError::expands_too_much("la struttura della pagina HTML supera " +
                                         limits::size_text(tree_budget(page_bytes)));
}

// The section of the text before the first heading: the caller's, else the page's <title>.
std::optional<std::string> lead_section(const HtmlDocument& document, const GumboOutput* output) {
  if (document.lead_section) return document.lead_section;
  if (std::string title = document_title(output->root); !title.empty()) return title;
  return std::nullopt;
}

bool is_html_element(const GumboNode* node, GumboTag tag) {
  return node != nullptr && node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag &&
         node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

const GumboNode* last_element_child(const GumboNode* node) {
  const GumboVector& children = node->v.element.children;
  for (unsigned k = children.length; k-- > 0;) {
    const auto* child = static_cast<const GumboNode*>(children.data[k]);
    if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) return child;
  }
  return nullptr;
}

// The element that marks the end of a slice, and the one a slice's prefix opens the formatting
// elements carried on in and closes at once (its end tag pops them, and leaves them in the
// parser's list of active formatting elements): names no page uses, elements of no text.
constexpr std::string_view slice_end_tag = "<corvia-slice-end>";
constexpr std::string_view carry_open = "<corvia-slice-carry>";
constexpr std::string_view carry_close = "</corvia-slice-carry>";

// What a slice's prefix opens again: the elements open at the cut below html and body (plain
// containers and formatting elements around them), each as the page wrote its tag, and the
// formatting elements the parser carries on off its stack, opened inside the carrier element.
struct Reopen {
  std::string tags;  // the prefix after <html><body>
};

// The element a slice's end marker became (its tag written at `marker_at`), the elements open
// around it (`open`: html, body and those `reopen` will open again) and what the next slice's
// prefix must open. False when the parser's state there cannot be rebuilt by a prefix: an
// element open other than a plain container or a formatting element (a list, a table…), one
// whose content is not shown, or an open p anywhere but innermost (the next slice's first tag
// closes that one, as in the whole page).
bool open_at_cut(const GumboNode* root, const char* marker_at, std::vector<const GumboNode*>& open,
                 const GumboNode*& marker, Reopen& reopen) {
  std::vector<const GumboNode*> chain;
  const GumboNode* node = root;
  while (node != nullptr && node->type == GUMBO_NODE_ELEMENT && node->v.element.original_tag.data != marker_at) {
    chain.push_back(node);
    if (chain.size() > max_nesting) return false;
    node = last_element_child(node);
  }
  if (node == nullptr || node->type != GUMBO_NODE_ELEMENT || chain.size() < 2 ||
      !is_html_element(chain[0], GUMBO_TAG_HTML) || !is_html_element(chain[1], GUMBO_TAG_BODY)) {
    return false;
  }
  marker = node;
  // Rebuilt around the marker: in the parser's list, off its stack.
  std::size_t rebuilt = chain.size();
  while (rebuilt > 2 && (chain[rebuilt - 1]->parse_flags & GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT) != 0) {
    --rebuilt;
  }
  std::size_t stack_end = rebuilt;
  if (stack_end > 2 && is_html_element(chain[stack_end - 1], GUMBO_TAG_P)) --stack_end;
  reopen.tags.clear();
  const auto tag_text = [](const GumboNode* element, std::string& out) {
    const GumboStringPiece& tag = element->v.element.original_tag;
    if (tag.data == nullptr || tag.length == 0) return false;
    out.append(tag.data, tag.length);
    return true;
  };
  for (std::size_t k = 2; k < stack_end; ++k) {
    const GumboNode* element = chain[k];
    const GumboTag tag = element->v.element.tag;
    if (element->v.element.tag_namespace != GUMBO_NAMESPACE_HTML || is_skipped(element->v.element) ||
        !(is_plain_container(gumbo_normalized_tagname(tag)) || is_formatting(tag)) ||
        !tag_text(element, reopen.tags)) {
      return false;
    }
  }
  if (rebuilt < chain.size()) {
    reopen.tags += carry_open;
    for (std::size_t k = rebuilt; k < chain.size(); ++k) {
      if (!tag_text(chain[k], reopen.tags)) return false;
    }
    reopen.tags += carry_close;
  }
  // Start tags rebuild the list only where the parser takes each as it comes: a second <a> or
  // <nobr> would make it close the first, a fourth of one kind drop the earliest (its Noah's Ark).
  std::size_t counts[GUMBO_TAG_LAST + 1] = {};
  for (std::size_t k = 2; k < chain.size(); ++k) {
    const GumboTag tag = chain[k]->v.element.tag;
    if (!is_formatting(tag)) continue;
    const std::size_t seen = ++counts[tag];
    if (seen > 3 || (seen > 1 && (tag == GUMBO_TAG_A || tag == GUMBO_TAG_NOBR))) return false;
  }
  chain.resize(stack_end);
  open = std::move(chain);
  return true;
}

// Writes `page` slice by slice, cut at `cuts`, each slice's tree dropped before the next is
// built; `writer` is made from the first slice (its <title>), `slices` counts those written. A
// cut whose state cannot be rebuilt (open_at_cut) is passed over; false when a slice's quirks
// mode differs from the first's (a doctype the prefix did not carry): what was written is then
// to be dropped and the page parsed whole.
std::expected<bool, DocumentError> write_in_slices(std::string_view page, const std::vector<std::size_t>& cuts,
                                                   const HtmlDocument& document, GumboArena& arena,
                                                   const GumboOptions& options, const std::stop_token& stop,
                                                   std::uint64_t text_left, std::vector<ExtractedPage>& pages,
                                                   std::optional<PartWriter>& writer, std::size_t& slices) {
  const std::string_view doctype = leading_doctype(page);
  GumboQuirksModeEnum quirks = GUMBO_DOCTYPE_NO_QUIRKS;
  std::string buffer;
  Reopen reopen, next_reopen;  // what the slice's prefix opens; what the next one's will
  std::vector<const GumboNode*> at_end;
  // A cut whose state a prefix cannot rebuild is passed over: the slice runs on to the next.
  std::size_t begin = 0;
  bool first = true;
  for (std::size_t next = 0; next <= cuts.size(); ++next) {
    const bool last = next == cuts.size();
    const std::size_t end = last ? page.size() : cuts[next];
    buffer.clear();
    if (!first) {
      buffer += doctype;
      buffer += "<html><body>";
      buffer += reopen.tags;
    }
    const std::size_t prefix = buffer.size();
    buffer += page.substr(begin, end - begin);
    const std::size_t marker_at = buffer.size();
    if (!last) buffer += slice_end_tag;

    arena.reset();
    const GumboOutput* output = parse_in_arena(arena, options, buffer.data(), buffer.size());
    if (!output) return std::unexpected(parse_failure(arena, page.size()));
    at_end.clear();
    const GumboNode* marker = nullptr;
    if (!last && !open_at_cut(output->root, buffer.data() + marker_at, at_end, marker, next_reopen)) continue;
    const GumboQuirksModeEnum mode = output->document->v.document.doc_type_quirks_mode;
    if (first) {
      quirks = mode;
      writer.emplace(pages, text_left, lead_section(document, output));
    } else if (mode != quirks) {
      return false;
    }
    if (auto written = write_tree(output->root, *writer, stop, std::string_view(buffer).substr(0, prefix), at_end, marker);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    ++slices;
    if (writer->over_bound()) break;
    std::swap(reopen, next_reopen);
    begin = end;
    first = false;
  }
  return true;
}

}  // namespace

std::string declared_charset(std::string_view bytes, bool xhtml) {
  const std::string_view head = bytes.substr(0, prescan_bytes);
  if (xhtml) {
    if (auto label = xml_declared_charset(head); !label.empty()) return label;
    return meta_charset(head);
  }
  if (auto label = meta_charset(head); !label.empty()) return label;
  return xml_declared_charset(head);
}

std::expected<void, DocumentError> append_html_parts(const HtmlDocument& document, const std::stop_token& stop,
                                                     std::uint64_t& text_left, std::uint64_t text_bound,
                                                     std::vector<ExtractedPage>& pages) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  std::string storage;
  auto text = page_text(document.bytes, document.xhtml, document.utf8, stop, storage);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view utf8 = *text;
  if (document.xhtml) {
    if (auto closed = close_raw_text_elements(utf8)) {
      storage = std::move(*closed);
      utf8 = storage;
    }
  }

  if (const Nesting depth = nesting(utf8); depth.deepest > max_nesting || depth.work > max_nesting_work) {
    return std::unexpected(DocumentError::document_failed(
        "gli elementi della pagina HTML sono annidati troppo in profondità"));
  }
  GumboArena arena(tree_budget(utf8.size()), stop);
  const GumboOptions options = arena_options(arena);
  const std::size_t first_new = pages.size();
  std::optional<PartWriter> writer;
  std::size_t slices = 1;
  if (utf8.size() > document.slicing.above) {
    if (const std::vector<std::size_t> cuts = slice_points(utf8, std::max<std::size_t>(document.slicing.bytes, 1)); !cuts.empty()) {
      std::size_t written = 0;
      auto sliced = write_in_slices(utf8, cuts, document, arena, options, stop, text_left, pages, writer, written);
      if (!sliced) {
        pages.resize(first_new);
        return std::unexpected(std::move(sliced.error()));
      }
      if (*sliced) {
        slices = written;
      } else {
        writer.reset();
        pages.resize(first_new);
      }
    }
  }
  if (!writer) {
    arena.reset();
    const GumboOutput* output = parse_in_arena(arena, options, utf8.data(), utf8.size());
    if (!output) return std::unexpected(parse_failure(arena, utf8.size()));
    writer.emplace(pages, text_left, lead_section(document, output));
    if (auto written = write_tree(output->root, *writer, stop); !written) return written;
  }
  if (document.slicing.slices_read) *document.slicing.slices_read = slices;
  writer->finish();
  if (writer->over_bound()) {
    pages.resize(first_new);
    return std::unexpected(DocumentError::expands_too_much(limits::text_over(text_bound)));
  }
  text_left -= writer->written();
  return {};
}

ReaderResult read_html(const ReaderInput& input) {
  std::vector<ExtractedPage> pages;
  std::uint64_t text_left = limits::max_text_bytes;
  const HtmlDocument document{input.bytes, input.kind == "xhtml", std::nullopt, false};
  if (auto appended = append_html_parts(document, input.stop, text_left, limits::max_text_bytes, pages); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return pages;
}

}  // namespace corvia::documents::readers
