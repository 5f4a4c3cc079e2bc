#pragma once
// OpenDocument text (odt, ott).

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// The body's text in order, one part per text:h (its outline level as the heading's level),
// tables row by row (cells separated by tabs), text in frames where they stand, then the notes
// (footnotes and endnotes), then each distinct header and footer of the master pages once.
// Tracked deletions, comments and generated indexes are left out. An encrypted document is
// refused as protected.
[[nodiscard]] ReaderResult read_odt(const ReaderInput& input);

}  // namespace corvia::documents::readers
