#pragma once
// PowerPoint presentations (pptx): PresentationML read through libzip and libxml2's streaming
// reader.

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// One page per slide in the presentation's order (hidden slides too), numbered from 1, with the
// text of its title placeholder as section: the text of its shapes in the order the slide lists
// them (groups included, tables row by row with cells separated by tabs), then the body of its
// notes page. An encrypted presentation is refused as protected.
[[nodiscard]] ReaderResult read_pptx(const ReaderInput& input);

}  // namespace corvia::documents::readers
