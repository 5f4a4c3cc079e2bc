/*
 * Reads a pptx package into one numbered page per slide. read_pptx checks for a stop, opens the
 * package and hands it to PptxReader. read() finds the main part, lists the slides in the order of
 * its sldId entries through the main part's relationships, then streams each slide's shapes and
 * those of its first existing notesSlide target into SlideText. The slide's blocks, then the
 * notes', go to a PageBuilder whose budget bounds the whole text, while held_ bounds one slide and
 * its notes before they reach it.
 */
#include "documents/readers/pptx.hpp"

#include <map>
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

// PowerPoint refuses more; the bound keeps a crafted list from naming a part a million times.
constexpr std::size_t max_slides = 1u << 16;

// Returns the value of the last attribute whose name equals wanted; empty when none does.
std::string attribute(XmlStream& xml, std::string_view wanted) {
  std::string out;
  xml.for_each_attribute([&](std::string_view name, std::string_view value) {
    if (name == wanted) out = value;
  });
  return out;
}

// True only for a non-empty run of ASCII digits, so an empty value is never taken for the number.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Failure paragraph_too_long() {
  return DocumentError::expands_too_much("un paragrafo supera " + limits::size_text(office::max_paragraph_bytes) +
                                         " di testo");
}

// The text of one slide or notes part.
struct SlideText {
  // Paragraphs of title placeholders joined by spaces; each of them is also kept among the blocks.
  std::string title;
  std::vector<std::string> blocks;
};

class PptxReader {
 public:
  PptxReader(const ReaderInput& input, office::Package package)
      : input_(input), package_(std::move(package)), out_(limits::max_text_bytes) {}

  ReaderResult read() {
    // Falls back to ppt/presentation.xml when the package names no main document part.
    const std::string main = spreadsheet::office_document_part(*package_.archive).value_or("ppt/presentation.xml");
    if (!package_.archive->has(main)) {
      return std::unexpected(DocumentError::document_failed("la presentazione non ha la parte principale (" + main + ")"));
    }
    auto slides = slide_parts(main);
    if (!slides) return std::unexpected(slides.error());
    std::uint64_t number = 0;
    for (const auto& part : *slides) {
      // held_ restarts for each slide, so its bound covers the slide and its notes together.
      held_ = 0;
      SlideText slide;
      if (auto read = read_shapes(part, false, slide); !read) return std::unexpected(read.error());
      SlideText notes;
      auto relationships = spreadsheet::read_relationships(*package_.archive, part);
      if (!relationships) return std::unexpected(failure(relationships.error()));
      // Only the first notesSlide relationship whose target part exists is read; the break ignores
      // any others.
      for (const auto& relationship : *relationships) {
        if (!spreadsheet::type_ends_with(relationship.type, "notesSlide")) continue;
        if (!package_.archive->has(relationship.target)) continue;
        if (auto read = read_shapes(relationship.target, true, notes); !read) return std::unexpected(read.error());
        break;
      }
      // The page opens only after both parts are read, because its section is the slide title,
      // known only once the slide is done.
      out_.page(++number, slide.title);
      // Slide blocks first, then the notes' blocks, all on the same page.
      for (const auto* list : {&slide.blocks, &notes.blocks}) {
        for (const auto& text : *list) {
          if (auto done = out_.block(text); !done) return std::unexpected(done.error());
        }
      }
    }
    return out_.take();
  }

 private:
  Failure failure(std::string message) const { return office::container_failure(*package_.guard, std::move(message)); }

  // The slides' parts in the order of the presentation's slide list.
  std::expected<std::vector<std::string>, Failure> slide_parts(const std::string& main) {
    auto relationships = spreadsheet::read_relationships(*package_.archive, main);
    if (!relationships) return std::unexpected(failure(relationships.error()));
    std::map<std::string, std::string, std::less<>> targets;
    // Maps relationship id to target; a repeated id keeps the last target.
    for (const auto& relationship : *relationships) {
      if (spreadsheet::type_ends_with(relationship.type, "slide")) targets[relationship.id] = relationship.target;
    }
    auto opened = XmlStream::open(*package_.archive, main);
    if (!opened) return std::unexpected(failure(opened.error()));
    XmlStream& xml = **opened;
    std::vector<std::string> parts;
    while (true) {
      const auto more = xml.next();
      if (!more) return std::unexpected(failure(more.error()));
      if (!*more) break;
      if (!xml.is_start() || xml.local_name() != "sldId") continue;
      if (auto stop = office::check_stop(input_.stop); !stop) return std::unexpected(stop.error());
      // p:sldId carries two attributes named "id": its own number and r:id, the relationship.
      // A relationship id is an XML ID, which never starts with a digit; the number is digits.
      std::string id;
      xml.for_each_attribute([&](std::string_view name, std::string_view value) {
        if (name == "id" && !all_digits(value)) id = value;
      });
      const auto found = targets.find(id);
      // An sldId with no matching relationship, or whose target part is missing, is skipped rather
      // than failing the document.
      if (found == targets.end() || !package_.archive->has(found->second)) continue;
      // Checked before the push, so at most max_slides (65536) parts are kept.
      if (parts.size() >= max_slides) {
        return std::unexpected(DocumentError::expands_too_much("le diapositive sono più di " + std::to_string(max_slides)));
      }
      parts.push_back(found->second);
    }
    // Two sldId entries naming the same part fail the whole document.
    if (!spreadsheet::distinct(parts)) {
      return std::unexpected(DocumentError::document_failed("l'elenco delle diapositive nomina due volte la stessa parte"));
    }
    return parts;
  }

  // One entry per open sp, graphicFrame or grpSp element; the innermost shape is at the back.
  struct Shape {
    bool title = false;
    bool wanted = true;  // a notes page gives only its body placeholder's text
  };
  // One per open table: cell gathers the current cell's paragraphs, row the finished cells of the
  // current row.
  struct TableState {
    office::Paragraph row;
    office::Paragraph cell;
    bool row_has_cells = false;
  };

  // The separator goes only between pieces, when the target already holds text; either append past
  // max_paragraph_bytes fails.
  std::expected<void, Failure> append(office::Paragraph& to, std::string_view text, std::string_view separator) {
    if (!to.empty() && !to.append(separator, office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    if (!to.append(text, office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
    return {};
  }

  // Routes a finished paragraph: inside a table it joins the innermost cell with a space; in an
  // unwanted shape it is dropped; otherwise it is charged to held_ and stored as a block, and also
  // joined to the title when its shape is a title placeholder.
  std::expected<void, Failure> paragraph_done(const std::vector<Shape>& shapes, std::vector<TableState>& tables,
                                              std::string_view text, SlideText& slide) {
    text = office::trim_blanks(text);
    if (office::is_blank(text)) return {};
    if (!tables.empty()) return append(tables.back().cell, text, " ");
    if (!shapes.empty() && !shapes.back().wanted) return {};
    held_ += text.size();
    // Checked here so that one slide cannot gather more than the whole budget in SlideText before
    // out_ charges it again.
    if (held_ > limits::max_text_bytes) {
      return std::unexpected(DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes)));
    }
    if (!shapes.empty() && shapes.back().title) {
      if (slide.title.size() + text.size() > office::max_paragraph_bytes) return std::unexpected(paragraph_too_long());
      if (!slide.title.empty()) slide.title += ' ';
      slide.title += text;
    }
    slide.blocks.emplace_back(text);
    return {};
  }

  std::expected<void, Failure> read_shapes(const std::string& part, bool notes_page, SlideText& slide) {
    auto opened = XmlStream::open(*package_.archive, part);
    if (!opened) return std::unexpected(failure(opened.error()));
    XmlStream& xml = **opened;
    std::vector<Shape> shapes;
    std::vector<TableState> tables;
    std::vector<office::Paragraph> paragraphs;
    bool in_text = false;
    // more always holds the next event; every branch below sets it, using skip() for subtrees that
    // are left out.
    auto more = xml.next();
    while (true) {
      if (!more) return std::unexpected(failure(more.error()));
      if (!*more) break;
      if (xml.is_text()) {
        // Character data counts only inside a t element with a paragraph open; other text nodes
        // are ignored.
        if (in_text && !paragraphs.empty() && !paragraphs.back().append(xml.value(), office::max_paragraph_bytes)) {
          return std::unexpected(paragraph_too_long());
        }
        more = xml.next();
        continue;
      }
      const std::string_view name = xml.local_name();
      if (xml.is_end()) {
        if (name == "t") {
          in_text = false;
        } else if (name == "p" && !paragraphs.empty()) {
          // Paragraphs form a stack, so the innermost one ends here and the one around it keeps
          // gathering.
          office::Paragraph paragraph = std::move(paragraphs.back());
          paragraphs.pop_back();
          if (auto done = paragraph_done(shapes, tables, paragraph.text(), slide); !done) return done;
        } else if (name == "tc" && !tables.empty()) {
          TableState& table = tables.back();
          // A tab goes only between cells: row_has_cells says the row already holds one. Cells "a"
          // and "b" give "a\tb".
          if (table.row_has_cells && !table.row.append("\t", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
          if (!table.row.append(table.cell.text(), office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
          table.cell.clear();
          table.row_has_cells = true;
        } else if (name == "tr" && !tables.empty()) {
          // The table is popped while its row is finished, so paragraph_done sees the enclosing
          // table: a nested table's row becomes text in the outer table's current cell, and a
          // top-level row becomes a block. It is then pushed back for more rows.
          TableState table = std::move(tables.back());
          tables.pop_back();
          auto done = paragraph_done(shapes, tables, table.row.text(), slide);
          table.row.clear();
          table.row_has_cells = false;
          tables.push_back(std::move(table));
          if (!done) return done;
        } else if (name == "tbl" && !tables.empty()) {
          tables.pop_back();
        } else if ((name == "sp" || name == "graphicFrame" || name == "grpSp") && !shapes.empty()) {
          shapes.pop_back();
        }
        more = xml.next();
        continue;
      }
      if (!xml.is_start()) {
        more = xml.next();
        continue;
      }
      if (auto stop = office::check_stop(input_.stop); !stop) return stop;
      const bool empty = xml.is_empty_element();
      // Fallback and extLst subtrees are skipped whole, so none of their text is read.
      if (name == "Fallback" || name == "extLst") {
        more = xml.skip();
        continue;
      }
      if ((name == "sp" || name == "graphicFrame" || name == "grpSp") && !empty) {
        // The shape stack is held to max_nesting, 64 levels.
        if (shapes.size() >= office::max_nesting) return std::unexpected(failure("forme annidate troppo a fondo"));
        // A group's shapes are their own; a notes page keeps only the notes' body.
        shapes.push_back({false, !notes_page || name == "grpSp"});
      } else if (name == "ph" && !shapes.empty()) {
        const std::string type = attribute(xml, "type");
        // ph sets the innermost shape's flags: on a slide, the title or ctrTitle type marks a
        // title; on a notes page only a body placeholder stays wanted.
        shapes.back().title = !notes_page && (type == "title" || type == "ctrTitle");
        if (notes_page) shapes.back().wanted = type == "body";
      } else if (name == "p" && !empty) {
        if (paragraphs.size() >= office::max_nesting) return std::unexpected(failure("paragrafi annidati troppo a fondo"));
        paragraphs.emplace_back();
      } else if (name == "t") {
        // An empty t element clears in_text, so no text that follows it is taken.
        in_text = !empty;
      } else if (name == "br" && !paragraphs.empty()) {
        // A line break stays inside the paragraph; trim_blanks removes line feeds only at its
        // ends.
        if (!paragraphs.back().append("\n", office::max_paragraph_bytes)) return std::unexpected(paragraph_too_long());
      } else if (name == "tbl" && !empty) {
        if (tables.size() >= office::max_nesting) return std::unexpected(failure("tabelle annidate troppo a fondo"));
        tables.emplace_back();
      }
      more = xml.next();
    }
    return {};
  }

  // Held by reference: the ReaderInput must outlive the reader, as it does within read_pptx.
  const ReaderInput& input_;
  office::Package package_;
  office::PageBuilder out_;
  std::uint64_t held_ = 0;  // text of the slide and notes being read, before it reaches out_
};

}  // namespace

ReaderResult read_pptx(const ReaderInput& input) {
  // A stop is checked before the package is opened; the kind goes into the message for an old
  // binary file.
  if (auto stop = office::check_stop(input.stop); !stop) return std::unexpected(stop.error());
  auto package = office::open_package(input.bytes, input.kind);
  if (!package) return std::unexpected(package.error());
  return PptxReader(input, std::move(*package)).read();
}

}  // namespace corvia::documents::readers
