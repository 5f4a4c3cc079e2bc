#include "documents/readers/reader.hpp"

// Each group of readers keeps its includes and its table rows apart from the others', so that
// readers written side by side merge without touching each other's lines.

// Word and OpenDocument text, presentations (library corvia_office).
#include "documents/readers/docx.hpp"
#include "documents/readers/odp.hpp"
#include "documents/readers/odt.hpp"
#include "documents/readers/pptx.hpp"

// Web pages and e-books (library corvia_html).
#include "documents/readers/epub.hpp"
#include "documents/readers/html.hpp"

// Older Word, RTF and mail (libraries corvia_doc, corvia_mail).
#include "documents/readers/doc.hpp"
#include "documents/readers/mail.hpp"
#include "documents/readers/rtf.hpp"

namespace corvia::documents::readers {
namespace {

constexpr Reader table[] = {
    // Word and OpenDocument text, presentations.
    {"docx", read_docx},
    {"docm", read_docx},
    {"dotx", read_docx},
    {"odt", read_odt},
    {"ott", read_odt},
    {"pptx", read_pptx},
    {"odp", read_odp},

    // Web pages and e-books.
    {"html", read_html},
    {"htm", read_html},
    {"xhtml", read_html},
    {"epub", read_epub},

    // Older Word, RTF and mail.
    {"doc", read_doc},
    {"dot", read_doc},
    {"rtf", read_rtf},
    {"eml", read_mail},
    {"mbox", read_mail},

    // Never matched: keeps the table non-empty while groups are added.
    {"", nullptr},
};

}  // namespace

const Reader* find_reader(std::string_view kind) {
  for (const Reader& reader : table) {
    if (reader.read != nullptr && reader.kind == kind) return &reader;
  }
  return nullptr;
}

std::vector<std::string_view> reader_kinds() {
  std::vector<std::string_view> out;
  for (const Reader& reader : table) {
    if (reader.read != nullptr) out.push_back(reader.kind);
  }
  return out;
}

}  // namespace corvia::documents::readers
