#pragma once
// Rich Text Format (rtf): the visible text in order, with headings (a paragraph's outline level,
// or its style's) as the sections of the parts that follow them, footnotes and endnotes after
// the body, tables row by row (cells separated by a tab), fields by their results. Bytes in the
// document's or the font's code page (\ansicpg, \fcharset, \cpg) and \uN escapes are decoded to
// UTF-8; pictures, embedded objects' data, \binN data, headers, footers, index entries and every
// destination a reader may ignore (\*) are skipped. A hand-written tokenizer: RTF is a flat
// stream of groups, control words and text, read once from the start.

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// Errors: DocumentError::document_failed when the bytes are no RTF, when groups nest past
// max_rtf_depth or a \bin's length runs past the file; expands_too_much past the text bound;
// DocumentError::stopped() once `input.stop` is requested (looked at every few thousand tokens).
// Groups left open at the end of the file are closed, as word processors do.
[[nodiscard]] ReaderResult read_rtf(const ReaderInput& input);

// Deeper nesting is refused: real documents nest a few tens of groups.
inline constexpr std::size_t max_rtf_depth = 1000;

}  // namespace corvia::documents::readers
