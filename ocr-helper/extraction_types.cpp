/*
 * Turns an ExtractionFailure into the message shown to the user, and an ExtractionResult into the
 * helper's JSON answer. to_json builds the whole object in one string and quotes each page's text
 * through append_json_string.
 */
#include "extraction_types.hpp"

#include <cstdio>

namespace corvia::ocr {

std::string ExtractionFailure::message() const {
  switch (kind_) {
    case Kind::invalid_arguments:
      return "percorso PDF mancante";
    case Kind::unreadable_pdf:
      return "PDF non leggibile";
    case Kind::rendering_failed:
      return "rendering della pagina " + std::to_string(page_) + " non riuscito";
    case Kind::recognition_failed:
      return "OCR della pagina " + std::to_string(page_) + " non riuscito: " + detail_;
  }
  // Reached only if kind_ holds a value outside the four enumerators; such a failure reads as an
  // unreadable PDF.
  return "PDF non leggibile";
}

namespace {

void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string to_json(const ExtractionResult& result) {
  std::string out = "{\"pages\":[";
  bool first = true;
  for (const auto& page : result.pages) {
    if (!first) out += ',';
    first = false;
    out += "{\"page\":" + std::to_string(page.page) + ",\"text\":";
    append_json_string(out, page.text);
    out += '}';
  }
  out += "],\"usedOCR\":";
  out += result.used_ocr ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace corvia::ocr
