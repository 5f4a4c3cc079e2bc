#pragma once
// Word documents (docx, docm, dotx): WordprocessingML read through libzip and libxml2's
// streaming reader.

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// The body's text in order, one part per heading (a paragraph whose style is a heading, by its
// name "heading 1".."heading 9", by its outline level or by the style it is based on, or whose
// own outline level is set), tables row by row (cells separated by tabs), then the footnotes and
// endnotes, then each distinct header and footer once. Deleted revisions, moved-from text,
// field codes and a table of contents (it repeats the headings) are left out; text boxes are read where they stand. No page numbers: Word's page
// breaks depend on the renderer that last laid the document out.
[[nodiscard]] ReaderResult read_docx(const ReaderInput& input);

}  // namespace corvia::documents::readers
