#pragma once
// The text flow of OpenDocument (text:p, text:h, lists, tables, frames, notes) shared by the
// odt and odp readers. Internal to corvia_office.

#include "documents/readers/office_text.hpp"
#include "documents/readers/reader.hpp"

namespace corvia::documents::readers::odf {

enum class Body { text, presentation };

// Reads content.xml (and, for text, the headers and footers of styles.xml) of an opened ODF
// package into pages: one part per text:h for text, one page per draw:page for a presentation.
[[nodiscard]] ReaderResult read_odf(const ReaderInput& input, Body body);

}  // namespace corvia::documents::readers::odf
