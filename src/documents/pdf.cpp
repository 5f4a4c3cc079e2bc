#include "documents/pdf.hpp"

namespace corvia::documents {

// No PDF reader is built in yet: say so rather than pretend the file had no text.
std::expected<PdfExtraction, DocumentError> extract_pdf(const std::filesystem::path&, std::string_view,
                                                        std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  return std::unexpected(
      DocumentError::pdf_failed("lettura dei PDF non ancora disponibile in questa versione"));
}

}  // namespace corvia::documents
