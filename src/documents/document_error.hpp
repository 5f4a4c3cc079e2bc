#pragma once
// The failure of reading one file. message() is the Italian text that the import reports
// for that file; nothing else of the error leaves the import.

#include <string>
#include <system_error>
#include <utility>

namespace corvia::documents {

class DocumentError {
 public:
  enum class Kind {
    InvalidPath,
    UnsupportedFormat,
    TooLarge,
    CloudOnly,
    ReadFailed,
    PdfFailed,
    SpreadsheetFailed,
    NoText,
    ExpandsTooMuch,
    DocumentFailed,
    ProtectedDocument,
  };

  static DocumentError invalid_path() { return DocumentError(Kind::InvalidPath, {}); }
  // `extension` is the ASCII lower-cased extension (possibly empty).
  static DocumentError unsupported_format(std::string extension) {
    return DocumentError(Kind::UnsupportedFormat, std::move(extension));
  }
  static DocumentError too_large() { return DocumentError(Kind::TooLarge, {}); }
  static DocumentError cloud_only() { return DocumentError(Kind::CloudOnly, {}); }
  static DocumentError read_failed(std::string system_text) {
    return DocumentError(Kind::ReadFailed, std::move(system_text));
  }
  static DocumentError read_failed(std::error_code error) { return read_failed(error.message()); }
  static DocumentError pdf_failed(std::string detail) {
    return DocumentError(Kind::PdfFailed, std::move(detail));
  }
  static DocumentError spreadsheet_failed(std::string detail) {
    return DocumentError(Kind::SpreadsheetFailed, std::move(detail));
  }
  static DocumentError no_text() { return DocumentError(Kind::NoText, {}); }
  // The file decodes to more than a reader may hold (documents/expansion_limits.hpp): a
  // compressed part that inflates too far, too much text… `bound` names the bound passed.
  static DocumentError expands_too_much(std::string bound) {
    return DocumentError(Kind::ExpandsTooMuch, std::move(bound));
  }

  // A document (Word, OpenDocument, HTML, e-mail…) its reader could not make sense of: a
  // damaged container, malformed markup. `detail` says what, in Italian.
  static DocumentError document_failed(std::string detail) {
    return DocumentError(Kind::DocumentFailed, std::move(detail));
  }
  // A document encrypted with a password: its text cannot be read without it.
  static DocumentError protected_document() { return DocumentError(Kind::ProtectedDocument, {}); }

  // What an extraction returns once its caller has asked it to stop. The caller has
  // already given up on the result, so the text only has to be truthful if it is shown.
  static DocumentError stopped() { return read_failed(std::string(stopped_text)); }
  static constexpr const char* stopped_text = "estrazione annullata";

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text: the extension, the system's text or the reader's message.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string message() const {
    switch (kind_) {
      case Kind::InvalidPath:
        return "percorso non valido";
      case Kind::UnsupportedFormat:
        return "formato non supportato: " + detail_;
      case Kind::TooLarge:
        return "file troppo grande (limite 100 MB)";
      case Kind::CloudOnly:
        return "il file è presente solo nel cloud: scaricalo sul Mac e riprova";
      case Kind::ReadFailed:
        return "lettura del file non riuscita: " + detail_;
      case Kind::PdfFailed:
        return "estrazione PDF non riuscita: " + detail_;
      case Kind::SpreadsheetFailed:
        return "lettura del foglio di calcolo non riuscita: " + detail_;
      case Kind::NoText:
        return "il documento non contiene testo estraibile";
      case Kind::ExpandsTooMuch:
        return "il file si espande oltre il limite consentito: " + detail_;
      case Kind::DocumentFailed:
        return "documento non leggibile: " + detail_;
      case Kind::ProtectedDocument:
        return "documento protetto da password: non può essere letto";
    }
    return detail_;
  }

  bool operator==(const DocumentError&) const = default;

 private:
  DocumentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace corvia::documents
