#pragma once
// What reading one file produces: its content hash, its kind and its text page by page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvia::documents {

struct ExtractedPage {
  // 1-based page of a PDF, a slide of a presentation; absent for a text file, a spreadsheet sheet
  // or a part of a document that has no pages.
  std::optional<std::uint64_t> page;
  std::string text;  // UTF-8
  // The heading this page's text starts under, for a reader that knows it: a slide's title, or
  // the heading of a part of a document cut at its headings (whose text then begins with that
  // heading as a Markdown heading line). A passage with no heading inside it takes this one.
  // Last, so that {page, text} initialisers stay valid.
  std::optional<std::string> section;

  bool operator==(const ExtractedPage&) const = default;
};

struct ExtractedDocument {
  std::string hash;  // SHA-256 of the file's bytes, 64 lowercase hex digits
  std::string kind;  // the ASCII lower-cased extension: "md", "pdf", "xlsx" …
  std::vector<ExtractedPage> pages;  // source order; at least one holds non-blank text
  bool used_ocr = false;

  bool operator==(const ExtractedDocument&) const = default;
};

}  // namespace corvia::documents
