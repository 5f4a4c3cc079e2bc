/*
 * Turns an OpenDocument package's XML into page blocks: content.xml always, then styles.xml for
 * text bodies. read_part walks each part as a stream of XML events. Text nodes go into the
 * innermost open paragraph. Start and end elements push and pop stacks (paragraphs, tables,
 * frames) and move depth counters (notes, slide notes, title frames). A finished paragraph goes to
 * block, which routes it by where it sits: a table cell, a note, a slide, a master-page header or
 * footer, or the main flow. Notes are held and written as their own part after the content; a
 * presentation's slides are held until their page ends.
 */
#include "documents/readers/odf_flow.hpp"

#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "documents/expansion_limits.hpp"

namespace corvia::documents::readers::odf {
namespace {

using office::Failure;
using spreadsheet::XmlStream;

// The last attribute whose name equals `wanted` wins; an absent attribute gives an empty string,
// the same as an empty value.
std::string attribute(XmlStream& xml, std::string_view wanted) {
  std::string out;
  xml.for_each_attribute([&](std::string_view name, std::string_view value) {
    if (name == wanted) out = value;
  });
  return out;
}

// Accepts only a whole unsigned decimal. Empty text, a sign, trailing characters or a value too
// big for uint64 give `fallback`; anything else is clamped to `most`. With most 10: "3" gives 3,
// "12" gives 10, "3x" gives fallback.
std::uint64_t count_attribute(XmlStream& xml, std::string_view wanted, std::uint64_t fallback, std::uint64_t most) {
  const std::string text = attribute(xml, wanted);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  return std::min(value, most);
}

// Elements whose text is not the document's as it reads: revisions kept for review, comments,
// generated indexes (they repeat the headings), the templates of those indexes, alt text of
// pictures, the cached number of a heading or list item, the citation mark of a note (its body
// is read), and a presentation's header and footer declarations.
bool skipped(std::string_view name) {
  // Matched on the local name alone, so an element of any namespace with one of these names is
  // skipped with its whole subtree.
  static const std::set<std::string_view> names = {
      "tracked-changes", "annotation", "annotation-end", "table-of-content", "illustration-index",
      "alphabetical-index", "object-index", "user-index", "table-index", "bibliography",
      "sequence-decls", "variable-decls", "user-field-decls", "desc", "title", "number",
      "note-citation", "header-decl", "footer-decl", "date-time-decl", "forms", "page-thumbnail",
      "event-listeners", "script"};
  return names.contains(name);
}

// The single error for one paragraph, table cell or row, slide title or header/footer text that
// would pass office::max_paragraph_bytes.
Failure paragraph_too_long() {
  return DocumentError::expands_too_much("un paragrafo supera " + limits::size_text(office::max_paragraph_bytes) +
                                         " di testo");
}

class OdfReader {
 public:
  // out_ is bounded by max_text_bytes; held_ counts against that same bound for text not yet given
  // to it.
  OdfReader(const ReaderInput& input, office::Package package, Body body)
      : input_(input), package_(std::move(package)), body_(body), out_(limits::max_text_bytes) {}

  // The encryption check comes first, and its own error is passed on as it is. Notes are written
  // after all the content and before the styles' headers and footers.
  ReaderResult read() {
    auto encrypted = office::odf_encrypted(package_);
    if (!encrypted) return std::unexpected(encrypted.error());
    if (*encrypted) return std::unexpected(DocumentError::protected_document());
    if (!package_.archive->has("content.xml")) {
      return std::unexpected(DocumentError::document_failed("il documento non ha il contenuto (content.xml)"));
    }
    if (auto read = read_part("content.xml", Part::content); !read) return std::unexpected(read.error());
    if (!notes_.empty()) {
      out_.part();
      for (const auto& note : notes_) {
        if (auto block = out_.block(note); !block) return std::unexpected(block.error());
      }
    }
    // styles.xml is optional and is read only for text bodies, where master pages carry the
    // headers and footers.
    if (body_ == Body::text && package_.archive->has("styles.xml")) {
      if (auto read = read_part("styles.xml", Part::styles); !read) return std::unexpected(read.error());
    }
    return out_.take();
  }

 private:
  enum class Part { content, styles };
  // Where a finished paragraph goes.
  enum class Target { flow, note, slide_title, slide_notes, decoration };

  // One per open text:p or text:h; paragraphs nest (a note's paragraph inside a body paragraph),
  // so they form a stack.
  struct ParagraphState {
    office::Paragraph text;
    int level = 0;  // of a text:h
  };
  // A cell's paragraphs are joined by spaces, and a row's cells by tabs; row_has_cells decides
  // whether a tab goes before the next cell.
  struct TableState {
    office::Paragraph row;
    office::Paragraph cell;
    bool row_has_cells = false;
  };
  struct Slide {
    std::string title;
    std::vector<std::string> blocks;
    std::vector<std::string> notes;
    std::uint64_t bytes = 0;
  };

  Failure failure(std::string message) const { return office::container_failure(*package_.guard, std::move(message)); }

  // The order sets priority: a note inside a slide's title frame goes to the notes, and a title
  // inside a slide's notes goes to the notes.
  Target target() const {
    if (note_depth_ > 0) return Target::note;
    if (in_decoration_) return Target::decoration;
    if (slide_notes_depth_ > 0) return Target::slide_notes;
    if (title_depth_ > 0) return Target::slide_title;
    return Target::flow;
  }

  // Held text outside the page builder (notes, a slide's pieces) counts against the same bound.
  std::expected<void, Failure> hold(std::size_t bytes) {
    held_ += bytes;
    if (held_ > limits::max_text_bytes) {
      return std::unexpected(DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes)));
    }
    return {};
  }

  std::expected<void, Failure> block(std::string_view text, int level) {
    text = office::trim_blanks(text);
    if (office::is_blank(text)) return {};
    // A note's paragraphs are the note's, even when the note is called from a table cell.
    if (!tables_.empty() && note_depth_ == 0) {
      TableState& table = tables_.back();
      if (!table.cell.empty() && !table.cell.append(" ", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
      if (!table.cell.append(text, office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
      return {};
    }
    switch (target()) {
      case Target::note:
        if (auto held = hold(text.size()); !held) return held;
        notes_.emplace_back(text);
        return {};
      case Target::decoration:
        if (!decoration_.empty()) decoration_ += '\n';
        if (decoration_.size() + text.size() > office::max_paragraph_bytes) return std::unexpected(paragraph_too_long());
        decoration_ += text;
        return {};
      case Target::slide_notes:
        if (auto held = hold(text.size()); !held) return held;
        slide_.notes.emplace_back(text);
        return {};
      // Title text is kept as the slide's title and then falls through, so it is also the slide's
      // first block.
      case Target::slide_title:
        if (slide_.title.size() + text.size() > office::max_paragraph_bytes) return std::unexpected(paragraph_too_long());
        if (!slide_.title.empty()) slide_.title += ' ';
        slide_.title += text;
        [[fallthrough]];
      case Target::flow:
        if (body_ == Body::presentation) {
          // Presentation text outside a draw:page is dropped.
          if (!in_slide_) return {};
          if (auto held = hold(text.size()); !held) return held;
          slide_.blocks.emplace_back(text);
          return {};
        }
        if (level > 0) return out_.heading(level, text);
        return out_.block(text);
    }
    return {};
  }

  // Slides are numbered from 1 in the order their pages end. The page's blocks come first, then
  // its speaker notes.
  std::expected<void, Failure> slide_done() {
    out_.page(++slide_number_, slide_.title);
    for (const auto& text : slide_.blocks) {
      if (auto done = out_.block(text); !done) return done;
    }
    for (const auto& text : slide_.notes) {
      if (auto done = out_.block(text); !done) return done;
    }
    held_ = 0;
    slide_ = {};
    return {};
  }

  std::expected<void, Failure> add_text(std::string_view text) {
    // Text outside any paragraph is dropped.
    if (paragraphs_.empty()) return {};
    if (!paragraphs_.back().text.append(text, office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    return {};
  }

  // Runs of white space in a paragraph's text nodes count as one space (spaces that count are
  // written as text:s).
  std::expected<void, Failure> add_collapsed(std::string_view text) {
    // Only called with an open paragraph, so back() is valid. Example: a paragraph ending "x "
    // followed by the node " a\t\tb" gives "a b", because a leading space after a space is
    // dropped.
    std::string collapsed;
    collapsed.reserve(text.size());
    for (const char c : text) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (space) {
        const auto& current = paragraphs_.back().text.text();
        const bool after_space = collapsed.empty() ? (!current.empty() && current.back() == ' ') : collapsed.back() == ' ';
        if (!after_space) collapsed += ' ';
      } else {
        collapsed += c;
      }
    }
    return add_text(collapsed);
  }

  std::expected<void, Failure> read_part(const std::string& part, Part which) {
    auto opened = XmlStream::open(*package_.archive, part);
    if (!opened) return std::unexpected(failure(opened.error()));
    XmlStream& xml = **opened;
    // The stacks start empty for each part; the depth counters and held text carry over.
    paragraphs_.clear();
    tables_.clear();
    // Depth of elements opened since the one that started a state, to know where it ends.
    std::vector<std::string> open;
    auto more = xml.next();
    while (true) {
      // A stream error ends the part with a failure; a false value is the end of the part.
      if (!more) return std::unexpected(failure(more.error()));
      if (!*more) break;
      if (xml.is_text()) {
        if (!paragraphs_.empty()) {
          if (auto added = add_collapsed(xml.value()); !added) return added;
        }
        more = xml.next();
        continue;
      }
      const std::string_view name = xml.local_name();
      if (xml.is_end()) {
        if (auto ended = end_element(name, which); !ended) return ended;
        more = xml.next();
        continue;
      }
      if (!xml.is_start()) {
        more = xml.next();
        continue;
      }
      // A stop is looked at once per start element.
      if (auto stop = office::check_stop(input_.stop); !stop) return stop;
      if (skipped(name)) {
        more = xml.skip();
        continue;
      }
      // A slide's or notes page's page number, date, header and footer fields: placeholders that
      // the document's own text does not hold («<number>»).
      if (body_ == Body::presentation && name == "frame") {
        const std::string kind = attribute(xml, "class");
        if (kind == "page-number" || kind == "date-time" || kind == "header" || kind == "footer") {
          more = xml.skip();
          continue;
        }
      }
      // Taken before start_element, because an empty element opens no state that an end would
      // close.
      const bool empty = xml.is_empty_element();
      if (which == Part::styles) {
        // Only the master pages' headers and footers hold text of the document.
        if (name == "header" || name == "footer" || name == "header-left" || name == "footer-left" ||
            name == "header-first" || name == "footer-first") {
          if (!empty) {
            in_decoration_ = true;
            decoration_.clear();
          }
        } else if (!in_decoration_ && (name == "p" || name == "h")) {
          more = xml.skip();
          continue;
        }
      }
      if (auto started = start_element(xml, name, empty); !started) return started;
      more = xml.next();
    }
    return {};
  }

  std::expected<void, Failure> start_element(XmlStream& xml, std::string_view name, bool empty) {
    if (name == "p" || name == "h") {
      if (empty) return {};
      if (paragraphs_.size() >= office::max_nesting) return std::unexpected(failure("paragrafi annidati troppo a fondo"));
      ParagraphState paragraph;
      // The level is clamped to 10, and outline-level="0" gives 0, which block writes as a plain
      // paragraph.
      if (name == "h") paragraph.level = static_cast<int>(count_attribute(xml, "outline-level", 1, 10));
      paragraphs_.push_back(std::move(paragraph));
    } else if (name == "s") {
      // text:s: c spaces (one when absent), bounded like any paragraph text.
      const std::uint64_t count = count_attribute(xml, "c", 1, office::max_paragraph_bytes + 1);
      if (!paragraphs_.empty()) {
        if (paragraphs_.back().text.text().size() + count > office::max_paragraph_bytes) {
          return std::unexpected(paragraph_too_long());
        }
        return add_text(std::string(static_cast<std::size_t>(count), ' '));
      }
    } else if (name == "tab") {
      return add_text("\t");
    } else if (name == "line-break") {
      return add_text("\n");
    } else if (name == "table" && !empty) {
      if (tables_.size() >= office::max_nesting) return std::unexpected(failure("tabelle annidate troppo a fondo"));
      tables_.emplace_back();
    } else if ((name == "table-cell" || name == "covered-table-cell") && empty && !tables_.empty()) {
      return cell_done();
    } else if (name == "note" && !empty) {
      ++note_depth_;
    } else if (name == "notes" && !empty) {
      ++slide_notes_depth_;
    } else if (name == "frame" && !empty && body_ == Body::presentation) {
      const bool title = attribute(xml, "class") == "title";
      frames_.push_back(title);
      if (title) ++title_depth_;
    } else if (name == "page" && !empty && body_ == Body::presentation) {
      in_slide_ = true;
      slide_ = {};
    }
    return {};
  }

  // Example: cells "a" and "b" make the row "a\tb".
  std::expected<void, Failure> cell_done() {
    TableState& table = tables_.back();
    if (table.row_has_cells && !table.row.append("\t", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    if (!table.row.append(table.cell.text(), office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    table.cell.clear();
    table.row_has_cells = true;
    return {};
  }

  std::expected<void, Failure> end_element(std::string_view name, Part which) {
    if ((name == "p" || name == "h") && !paragraphs_.empty()) {
      // The paragraph is popped before block runs, so its text reaches the enclosing target rather
      // than itself.
      ParagraphState paragraph = std::move(paragraphs_.back());
      paragraphs_.pop_back();
      return block(paragraph.text.text(), paragraph.level);
    }
    if ((name == "table-cell" || name == "covered-table-cell") && !tables_.empty()) return cell_done();
    if (name == "table-row" && !tables_.empty()) {
      TableState& table = tables_.back();
      std::string row = table.row.text();
      table.row.clear();
      table.row_has_cells = false;
      // The row is a block of the flow, or of the outer table's cell when this table sits in
      // one: the table is taken off the stack while the row is given.
      TableState saved = std::move(tables_.back());
      tables_.pop_back();
      auto done = block(row, 0);
      tables_.push_back(std::move(saved));
      return done;
    }
    if (name == "table" && !tables_.empty()) {
      tables_.pop_back();
    } else if (name == "note" && note_depth_ > 0) {
      --note_depth_;
    } else if (name == "notes" && slide_notes_depth_ > 0) {
      --slide_notes_depth_;
    } else if (name == "frame" && !frames_.empty()) {
      if (frames_.back()) --title_depth_;
      frames_.pop_back();
    } else if (name == "page" && in_slide_) {
      in_slide_ = false;
      return slide_done();
    } else if (which == Part::styles && in_decoration_ &&
               (name == "header" || name == "footer" || name == "header-left" || name == "footer-left" ||
                name == "header-first" || name == "footer-first")) {
      in_decoration_ = false;
      // A header or footer text equal to one already written is not written again. The first
      // distinct one opens a new part in out_, so the decorations follow the notes apart from the
      // body.
      if (!decoration_.empty() && seen_decorations_.insert(decoration_).second) {
        if (seen_decorations_.size() == 1) out_.part();
        return out_.block(decoration_);
      }
    }
    return {};
  }

  const ReaderInput& input_;
  office::Package package_;
  Body body_;
  office::PageBuilder out_;
  std::vector<ParagraphState> paragraphs_;
  std::vector<TableState> tables_;
  std::vector<bool> frames_;  // whether each open frame is a slide's title
  std::vector<std::string> notes_;
  std::uint64_t held_ = 0;
  int note_depth_ = 0;
  int slide_notes_depth_ = 0;
  int title_depth_ = 0;
  bool in_decoration_ = false;
  std::string decoration_;
  std::set<std::string> seen_decorations_;
  bool in_slide_ = false;
  Slide slide_;
  std::uint64_t slide_number_ = 0;
};

}  // namespace

// A stop is honoured before the package is opened. Opening and encryption errors pass through
// unchanged.
ReaderResult read_odf(const ReaderInput& input, Body body) {
  if (auto stop = office::check_stop(input.stop); !stop) return std::unexpected(stop.error());
  auto package = office::open_package(input.bytes, input.kind);
  if (!package) return std::unexpected(package.error());
  return OdfReader(input, std::move(*package), body).read();
}

}  // namespace corvia::documents::readers::odf
