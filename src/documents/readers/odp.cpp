/*
 * Reads an odp presentation through the shared ODF flow reader, in its presentation mode.
 */
#include "documents/readers/odp.hpp"

#include "documents/readers/odf_flow.hpp"

namespace corvia::documents::readers {

ReaderResult read_odp(const ReaderInput& input) { return odf::read_odf(input, odf::Body::presentation); }

}  // namespace corvia::documents::readers
