#pragma once
// E-books (epub 2 and 3): the documents of the spine, in reading order, through the HTML reader
// (html.hpp), each chapter's headings as sections and the chapter's name in the book's table of
// contents as the section of whatever text comes before its first heading.
//
// The zip container is read with the workbook readers' containers (documents/spreadsheet:
// entries inflated with the ratio watched, XML through libxml2's streaming reader); the text of
// all chapters together stays within limits::max_text_bytes; the stop token is looked at between
// chapters and inside each. A book whose chapters are encrypted (DRM: META-INF/encryption.xml
// naming them with anything but the fonts' obfuscation) is refused with protected_document();
// one that is no zip, has no package document or no readable chapter fails with document_failed.

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

[[nodiscard]] ReaderResult read_epub(const ReaderInput& input);

}  // namespace corvia::documents::readers
