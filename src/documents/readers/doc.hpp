#pragma once
// Word 97–2003 documents (doc, dot): the text through the piece table, read from the OLE2
// compound file with libgsf. The File Information Block (FIB) at the start of the WordDocument
// stream gives the lengths of the stories and where the table stream (0Table or 1Table) keeps
// the piece table (Clx), the style sheet and the paragraph properties (PlcBtePapx and their
// 512-byte FKP pages). Each piece is either 8-bit (Windows-1252) or UTF-16LE text at a file
// offset of the WordDocument stream, and the pieces in character order give the text, however
// the file was saved — a fast-saved file (fComplex) keeps its edits as pieces out of file order,
// so the piece table reads it too. Paragraph properties give headings (an outline level, or a
// built-in heading style) and table rows (the row-end mark). Fields give their results, not their
// codes; footnotes and endnotes come after the body. Headers, footers, comments and text boxes
// are left out. Read piece by piece from the stream, never the whole stream at once. An RTF file
// named .doc (Word saves one so when asked) is read as RTF.

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// Errors: DocumentError::protected_document() for an encrypted or obfuscated file (and for an
// encrypted Office Open XML document, which is also an OLE2 file); document_failed with an
// Italian detail for a damaged container (no OLE2 directory, no WordDocument stream), a FIB or
// piece table that does not hold together, or a Word 6/95 file (an older FIB, not read);
// expands_too_much past the text bound; DocumentError::stopped() once `input.stop` is requested.
[[nodiscard]] ReaderResult read_doc(const ReaderInput& input);

}  // namespace corvia::documents::readers
