#pragma once
// The document readers (Word, OpenDocument, slides, HTML, e-books, mail…): one file pair per
// format in this folder, each one function over the file's bytes, found by kind through
// find_reader. extract_content dispatches to them; discovery takes every kind they list.
//
// What every reader does:
//  - bounded: every length read from the file is checked before anything is allocated for it;
//    the text of all pages together stays within limits::max_text_bytes
//    (documents/expansion_limits.hpp), zip entries are inflated with the ratio watched (the
//    workbook readers' containers), and passing a bound is DocumentError::expands_too_much;
//  - stoppable: `stop` is looked at between elements, and once it is requested the reader
//    returns DocumentError::stopped() promptly;
//  - pages: one page per real page where the format has them (a slide, a message of a mailbox),
//    numbered from 1 with its `section` (the slide's title); otherwise one part per heading, with
//    no page number, `section` set to that heading and the text starting with the heading as a
//    Markdown heading line (heading_marks(level), a space, the title) so the source note shows it;
//  - errors: a damaged or malformed file is DocumentError::document_failed with an Italian
//    detail, an encrypted one DocumentError::protected_document(). A document without visible
//    text may return pages of blank text: extract_content reports it as NoText.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "documents/document_error.hpp"

namespace corvia::documents::readers {

// The Markdown marks of a heading of `level` (1: the document's top headings). The source note
// gives the document's name the only "#" heading, so a document's headings start at "##"; below
// that they go one level deeper each, down to the six marks Markdown knows.
[[nodiscard]] inline std::string heading_marks(int level) {
  return std::string(static_cast<std::size_t>(std::clamp(level + 1, 2, 6)), '#');
}

struct ReaderInput {
  std::string_view bytes;  // the whole file, as read_document read it
  std::string_view kind;   // the ASCII lower-cased extension: "docx", "odt"…
  std::stop_token stop;
};

using ReaderResult = std::expected<std::vector<ExtractedPage>, DocumentError>;
using ReadFunction = ReaderResult (*)(const ReaderInput&);

struct Reader {
  std::string_view kind;
  ReadFunction read;
};

// The reader of `kind` (lower-cased), or nullptr when no reader of this folder takes it (text,
// PDF and workbooks are read elsewhere).
[[nodiscard]] const Reader* find_reader(std::string_view kind);

// Every kind the readers take, in the table's order (for help texts and tests).
[[nodiscard]] std::vector<std::string_view> reader_kinds();

}  // namespace corvia::documents::readers
