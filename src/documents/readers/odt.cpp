/*
 * Reads an odt document through the shared ODF flow reader, in its text mode.
 */
#include "documents/readers/odt.hpp"

#include "documents/readers/odf_flow.hpp"

namespace corvia::documents::readers {

ReaderResult read_odt(const ReaderInput& input) { return odf::read_odf(input, odf::Body::text); }

}  // namespace corvia::documents::readers
