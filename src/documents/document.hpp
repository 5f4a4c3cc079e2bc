#pragma once
// What reading one file produces: its content hash, its kind and its text page by page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvia::documents {

struct ExtractedPage {
  // 1-based page of a PDF; absent for a text file or a spreadsheet sheet.
  std::optional<std::uint64_t> page;
  std::string text;  // UTF-8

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
