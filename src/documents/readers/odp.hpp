#pragma once
// OpenDocument presentations (odp).

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// One page per slide (draw:page), numbered from 1, with the text of its title frame as section:
// the slide's text in order (tables row by row), then its speaker notes. The header, footer and
// date declarations and the master pages' placeholder text are left out. An encrypted
// presentation is refused as protected.
[[nodiscard]] ReaderResult read_odp(const ReaderInput& input);

}  // namespace corvia::documents::readers
