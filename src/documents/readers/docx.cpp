/*
 * Reads a WordprocessingML package into a PageBuilder: read_docx opens the package and hands it to
 * DocxReader, whose read() sorts the main part's relationships into styles, notes, headers and
 * footers. The styles part is read first, so heading_styles_ is filled before the body needs it;
 * then come the body, the notes and the headers and footers. read_part walks one part's XML events
 * with a stack of open paragraphs, a stack of open tables, a run depth and an in-text flag. Text
 * goes to the innermost open paragraph, and each finished paragraph goes through paragraph_done to
 * a table cell, to the decoration buffer or to the output. The paragraph, table and decoration
 * state is cleared at the start of each part, and read() takes decoration_ after each header or
 * footer part.
 */
#include "documents/readers/docx.hpp"

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/office_text.hpp"
#include "documents/spreadsheet/package.hpp"

namespace corvia::documents::readers {
namespace {

using office::Failure;
using spreadsheet::XmlStream;

// A style's level as a heading (1..9), 0 when it is none.
struct StyleInfo {
  int level = 0;
  // The styleId this style is based on, empty when none; read_styles follows it to inherit a
  // heading level.
  std::string based_on;
};

// Parses the whole text as a decimal int: empty text, a trailing character or a value outside
// int's range gives nullopt, e.g. "3" → 3 and "3a" → nullopt.
std::optional<int> small_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "heading 3" (the built-in name, whatever the style's id in the user's language) → 3.
int heading_level_of_name(std::string_view name) {
  constexpr std::string_view prefix = "heading ";
  // Only names of exactly nine characters pass, so "heading 10" gives 0; the prefix is compared
  // case-insensitively, e.g. "Heading 2" → 2.
  if (name.size() != prefix.size() + 1) return 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return 0;
  }
  const char digit = name.back();
  return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}

// A missing attribute gives an empty string; if the name repeats, the last value wins.
std::string attribute(XmlStream& xml, std::string_view wanted) {
  std::string out;
  xml.for_each_attribute([&](std::string_view name, std::string_view value) {
    if (name == wanted) out = value;
  });
  return out;
}

// An outline level attribute (0..8 are headings 1..9; 9 is body text).
int outline_level(XmlStream& xml) {
  // val="2" → level 3; val 9, a negative, non-numeric or missing value gives 0.
  const auto value = small_number(attribute(xml, "val"));
  return value && *value >= 0 && *value <= 8 ? *value + 1 : 0;
}

class DocxReader {
 public:
  DocxReader(const ReaderInput& input, office::Package package)
      : input_(input), package_(std::move(package)), out_(limits::max_text_bytes) {}

  ReaderResult read() {
    // The main part named by the package, or word/document.xml when it names none.
    std::string main = spreadsheet::office_document_part(*package_.archive).value_or("word/document.xml");
    if (!package_.archive->has(main)) {
      return std::unexpected(DocumentError::document_failed("il documento non ha il testo principale (" + main + ")"));
    }
    auto relationships = spreadsheet::read_relationships(*package_.archive, main);
    if (!relationships) return std::unexpected(office::container_failure(*package_.guard, relationships.error()));
    std::vector<std::string> notes, headers, footers;
    std::string styles;
    for (const auto& relationship : *relationships) {
      const auto& type = relationship.type;
      // Targets the archive lacks are dropped, so a missing styles or notes part is no error; a
      // later styles relationship replaces an earlier one.
      if (!package_.archive->has(relationship.target)) continue;
      if (spreadsheet::type_ends_with(type, "styles")) styles = relationship.target;
      else if (spreadsheet::type_ends_with(type, "footnotes") || spreadsheet::type_ends_with(type, "endnotes"))
        notes.push_back(relationship.target);
      else if (spreadsheet::type_ends_with(type, "header"))
        headers.push_back(relationship.target);
      else if (spreadsheet::type_ends_with(type, "footer"))
        footers.push_back(relationship.target);
    }
    if (!styles.empty()) {
      if (auto read = read_styles(styles); !read) return std::unexpected(read.error());
    }
    if (auto read = read_part(main, Role::body); !read) return std::unexpected(read.error());
    // Footnotes before endnotes, as the relationships list them in no set order.
    std::ranges::stable_sort(notes, [](const std::string& a, const std::string& b) {
      // A part goes first only when its name holds "footnotes" and the other's does not; the
      // stable sort keeps relationship order within each group.
      return a.find("footnotes") != std::string::npos && b.find("footnotes") == std::string::npos;
    });
    // A new part of the page opens only when there are notes to put in it.
    if (!notes.empty()) out_.part();
    for (const auto& part : notes) {
      if (auto read = read_part(part, Role::notes); !read) return std::unexpected(read.error());
    }
    // A document's first-page, even-page and default headers often repeat one text.
    std::vector<std::string> decorations = std::move(headers);
    decorations.insert(decorations.end(), footers.begin(), footers.end());
    std::set<std::string> seen;
    for (const auto& part : decorations) {
      if (auto read = read_part(part, Role::decoration); !read) return std::unexpected(read.error());
      // A blank header or footer, or a text already given, is dropped, e.g. equal default and
      // first-page headers give one block.
      if (decoration_.empty() || !seen.insert(decoration_).second) continue;
      if (seen.size() == 1) out_.part();
      if (auto block = out_.block(decoration_); !block) return std::unexpected(block.error());
    }
    return out_.take();
  }

 private:
  enum class Role { body, notes, decoration };

  Failure failure(std::string message) const { return office::container_failure(*package_.guard, std::move(message)); }
  static Failure paragraph_too_long() {
    return DocumentError::expands_too_much("un paragrafo supera " +
                                           limits::size_text(office::max_paragraph_bytes) + " di testo");
  }

  std::expected<void, Failure> read_styles(const std::string& part) {
    auto opened = XmlStream::open(*package_.archive, part);
    if (!opened) return std::unexpected(failure(opened.error()));
    XmlStream& xml = **opened;
    std::map<std::string, StyleInfo> styles;
    std::string current;
    bool in_style = false;
    while (true) {
      const auto more = xml.next();
      if (!more) return std::unexpected(failure(more.error()));
      if (!*more) break;
      // The flag is cleared on the closing tag before the start test, so elements between styles
      // are not credited to the last one.
      if (xml.is_end() && xml.local_name() == "style") in_style = false;
      if (!xml.is_start()) continue;
      const auto name = xml.local_name();
      if (name == "style") {
        current = attribute(xml, "styleId");
        in_style = !xml.is_empty_element();
        // An empty <style/>, or a new id once 65536 are held, is not recorded, and the next check
        // turns in_style off so its children are ignored; a repeated styleId reuses its entry.
        if (in_style && styles.size() < 65536) styles.try_emplace(current);
        if (!styles.contains(current)) in_style = false;
      } else if (in_style && name == "name") {
        // A heading name sets the level even over an outline level read earlier, while an outline
        // level only fills a level that is still 0.
        if (const int level = heading_level_of_name(attribute(xml, "val")); level > 0) styles[current].level = level;
      } else if (in_style && name == "outlineLvl") {
        if (styles[current].level == 0) styles[current].level = outline_level(xml);
      } else if (in_style && name == "basedOn") {
        styles[current].based_on = attribute(xml, "val");
      }
    }
    // A style of the user's based on a heading is a heading of the same level.
    for (const auto& [id, info] : styles) {
      const StyleInfo* at = &info;
      // At most 16 steps, stopping at the first style with a level, so a loop of basedOn ends;
      // e.g. a style based on one named "heading 2" gets level 2.
      for (int hops = 0; at->level == 0 && !at->based_on.empty() && hops < 16; ++hops) {
        const auto found = styles.find(at->based_on);
        if (found == styles.end()) break;
        at = &found->second;
      }
      if (at->level > 0) heading_styles_[id] = at->level;
    }
    return {};
  }

  // One paragraph being read; paragraphs nest when a text box sits inside one.
  struct ParagraphState {
    office::Paragraph text;
    // 0 for body text, otherwise the heading level 1..9 from pStyle or outlineLvl.
    int level = 0;
  };
  // One table being read: its current row and cell.
  struct TableState {
    office::Paragraph row;
    office::Paragraph cell;
    // Whether the row already holds a cell, so that a tab goes before the next one.
    bool row_has_cells = false;
  };

  // Inside a table, a paragraph of any role goes to the cell; headings are made only in the body,
  // so a notes paragraph with a level is a plain block.
  std::expected<void, Failure> paragraph_done(Role role, ParagraphState& paragraph) {
    const std::string& text = paragraph.text.text();
    if (!tables_.empty()) {
      // A paragraph of a table cell joins the cell's other paragraphs on one line.
      TableState& table = tables_.back();
      if (office::is_blank(text)) return {};
      if (!table.cell.empty() && !table.cell.append(" ", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
      if (!table.cell.append(office::trim_blanks(text), office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
      return {};
    }
    if (role == Role::decoration) {
      if (office::is_blank(text)) return {};
      if (!decoration_.empty()) decoration_ += '\n';
      // The bound counts the untrimmed text, which is never shorter than what is appended.
      if (decoration_.size() + text.size() > office::max_paragraph_bytes) return std::unexpected(paragraph_too_long());
      decoration_ += office::trim_blanks(text);
      return {};
    }
    if (role == Role::body && paragraph.level > 0) return out_.heading(paragraph.level, text);
    return out_.block(text);
  }

  // Called at </tr>: an outermost row becomes one block, e.g. cells "a" and "b" give "a\tb".
  std::expected<void, Failure> row_done() {
    TableState& table = tables_.back();
    if (tables_.size() == 1) {
      auto done = out_.block(table.row.text());
      table.row.clear();
      table.row_has_cells = false;
      return done;
    }
    // A table inside a cell: its rows become text of the outer cell.
    TableState& outer = tables_[tables_.size() - 2];
    if (!office::is_blank(table.row.text())) {
      if (!outer.cell.empty() && !outer.cell.append(" ", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
      if (!outer.cell.append(office::trim_blanks(table.row.text()), office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    }
    table.row.clear();
    table.row_has_cells = false;
    return {};
  }

  std::expected<void, Failure> add_text(std::string_view text) {
    // Text with no open paragraph around it is dropped.
    if (paragraphs_.empty()) return {};
    if (!paragraphs_.back().text.append(text, office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    return {};
  }

  // A start element that is skipped uses skip() in place of next(), so its whole subtree passes
  // unread and `more` then holds the event after it.
  std::expected<void, Failure> read_part(const std::string& part, Role role) {
    auto opened = XmlStream::open(*package_.archive, part);
    if (!opened) return std::unexpected(failure(opened.error()));
    XmlStream& xml = **opened;
    // Cleared per part, so nothing from one part leaks into the next.
    paragraphs_.clear();
    tables_.clear();
    decoration_.clear();
    // Tabs, breaks and no-break hyphens become text only inside a run; the count is clamped at 0
    // on unbalanced end tags.
    int run_depth = 0;
    bool in_text = false;
    auto more = xml.next();
    while (true) {
      if (!more) return std::unexpected(failure(more.error()));
      if (!*more) break;
      if (xml.is_text()) {
        // Only character data inside w:t is text.
        if (in_text) {
          if (auto added = add_text(xml.value()); !added) return added;
        }
        more = xml.next();
        continue;
      }
      const std::string_view name = xml.local_name();
      if (xml.is_end()) {
        if (name == "t") {
          in_text = false;
        } else if (name == "r") {
          run_depth = std::max(0, run_depth - 1);
        } else if (name == "p" && !paragraphs_.empty()) {
          // Popped before paragraph_done, so a paragraph nested in a text box finishes while its
          // outer paragraph stays open below it.
          ParagraphState paragraph = std::move(paragraphs_.back());
          paragraphs_.pop_back();
          if (auto done = paragraph_done(role, paragraph); !done) return done;
        } else if (name == "tc" && !tables_.empty()) {
          TableState& table = tables_.back();
          if (table.row_has_cells && !table.row.append("\t", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
          if (!table.row.append(table.cell.text(), office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
          table.cell.clear();
          table.row_has_cells = true;
        } else if (name == "tr" && !tables_.empty()) {
          if (auto done = row_done(); !done) return done;
        } else if (name == "tbl" && !tables_.empty()) {
          tables_.pop_back();
        } else if (name == "sdt") {
          // Cleared at the end of every content control, so a gallery marker with no content does
          // not reach the next one.
          index_pending_ = false;
        }
        more = xml.next();
        continue;
      }
      if (!xml.is_start()) {
        more = xml.next();
        continue;
      }
      // The stop token is checked once per start element.
      if (auto stop = office::check_stop(input_.stop); !stop) return stop;
      // A self-closing element has no end event, so it must not open a paragraph, run, table or
      // text.
      const bool empty = xml.is_empty_element();
      // Text that is not the document's as it reads now: deleted and moved-away revisions, the
      // older copy of a drawing kept for old readers, field codes, and separators of notes.
      if (name == "Fallback" || name == "moveFrom" || name == "del" || name == "instrText" || name == "delText") {
        more = xml.skip();
        continue;
      }
      // A table of contents (a content control of that gallery) repeats the headings with page
      // numbers; the headings are read where they stand.
      if (name == "docPartGallery" && attribute(xml, "val").starts_with("Table of Contents")) index_pending_ = true;
      if (name == "sdtContent" && index_pending_) {
        index_pending_ = false;
        more = xml.skip();
        continue;
      }
      // A note with no type attribute is read; any other type but "normal" is skipped.
      if ((name == "footnote" || name == "endnote") && !attribute(xml, "type").empty() &&
          attribute(xml, "type") != "normal") {
        more = xml.skip();
        continue;
      }
      if (name == "p") {
        if (!empty) {
          // Nesting is capped at office::max_nesting paragraphs; deeper input fails the part.
          if (paragraphs_.size() >= office::max_nesting) return std::unexpected(failure("paragrafi annidati troppo a fondo"));
          paragraphs_.emplace_back();
        }
      } else if (name == "r") {
        if (!empty) ++run_depth;
      } else if (name == "t") {
        in_text = !empty;
      } else if (name == "pStyle" && !paragraphs_.empty()) {
        const auto found = heading_styles_.find(attribute(xml, "val"));
        if (found != heading_styles_.end()) paragraphs_.back().level = found->second;
      } else if (name == "outlineLvl" && !paragraphs_.empty()) {
        paragraphs_.back().level = outline_level(xml);
      } else if (run_depth > 0 && name == "tab") {
        if (auto added = add_text("\t"); !added) return added;
      } else if (run_depth > 0 && (name == "br" || name == "cr")) {
        if (auto added = add_text("\n"); !added) return added;
      } else if (run_depth > 0 && name == "noBreakHyphen") {
        if (auto added = add_text("-"); !added) return added;
      } else if (name == "tbl" && !empty) {
        if (tables_.size() >= office::max_nesting) return std::unexpected(failure("tabelle annidate troppo a fondo"));
        tables_.emplace_back();
      }
      more = xml.next();
    }
    // A part cut short in the middle of a paragraph still gives what it held.
    while (!paragraphs_.empty()) {
      ParagraphState paragraph = std::move(paragraphs_.back());
      paragraphs_.pop_back();
      // Tables are dropped first, so each leftover paragraph is given on its own and not into a
      // cell.
      tables_.clear();
      if (auto done = paragraph_done(role, paragraph); !done) return done;
    }
    return {};
  }

  // Held by reference: the ReaderInput must outlive the reader; only its stop token is read here.
  const ReaderInput& input_;
  office::Package package_;
  office::PageBuilder out_;
  // styleId → heading level 1..9, only for styles that resolve to a heading.
  std::map<std::string, int, std::less<>> heading_styles_;
  std::vector<ParagraphState> paragraphs_;
  std::vector<TableState> tables_;
  std::string decoration_;  // the text of the header or footer part just read
  bool index_pending_ = false;  // the content control being read is a table of contents
};

}  // namespace

ReaderResult read_docx(const ReaderInput& input) {
  // A stop already requested fails before the package is opened.
  if (auto stop = office::check_stop(input.stop); !stop) return std::unexpected(stop.error());
  auto package = office::open_package(input.bytes, input.kind);
  if (!package) return std::unexpected(package.error());
  return DocxReader(input, std::move(*package)).read();
}

}  // namespace corvia::documents::readers
