/*
 * Gathers the office readers' text into pages and opens their packages. PageBuilder adds headings,
 * numbered pages and text blocks to a list of ExtractedPage entries, charging each byte it keeps
 * against one budget; take() hands the pages over with trailing line feeds removed. Paragraph
 * holds one paragraph's text under a limit given per call. open_package opens the bytes as a zip,
 * or tells an OLE2 file apart from other damage, and odf_encrypted then reads that package's
 * manifest.
 */
#include "documents/readers/office_text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "documents/expansion_limits.hpp"

namespace corvia::documents::readers::office {
namespace {

constexpr std::string_view ole_signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// "EncryptedPackage" as an OLE2 directory entry names it: UTF-16LE.
constexpr char encrypted_package_name[] = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// used_ keeps growing even when a charge fails, so once it passes budget_ every later charge fails
// too.
std::expected<void, Failure> PageBuilder::charge(std::size_t bytes) {
  used_ += bytes;
  if (used_ > budget_) return std::unexpected(DocumentError::expands_too_much(limits::text_over(budget_)));
  return {};
}

std::expected<void, Failure> PageBuilder::heading(int level, std::string_view title) {
  title = trim_blanks(title);
  // A title that is blank after trimming goes to block, which drops it, so no empty part is
  // opened.
  if (is_blank(title)) return block(title);
  // For example, level 0 becomes 1 and level 12 becomes 9.
  level = std::clamp(level, 1, 9);
  // A heading line is one line: breaks inside the title (a line break in a Word heading)
  // would end the Markdown heading early.
  std::string line = heading_marks(level);
  line += ' ';
  std::string section;
  for (const char c : title) section += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  line += section;
  line += "\n\n";
  // The charge comes before the push, so a heading past the budget leaves pages_ unchanged.
  if (auto charged = charge(line.size()); !charged) return charged;
  pages_.push_back({std::nullopt, std::move(line), std::move(section)});
  return {};
}

// A current part with no text is reused and only loses its section, so repeated calls leave no
// empty parts; with no pages at all, one empty part is made.
void PageBuilder::part() {
  if (pages_.empty() || pages_.back().text.empty()) {
    if (!pages_.empty()) pages_.back().section.reset();
    if (pages_.empty()) pages_.push_back({});
    return;
  }
  pages_.push_back({});
}

void PageBuilder::page(std::uint64_t number, std::string_view title) {
  title = trim_blanks(title);
  std::optional<std::string> section;
  if (!is_blank(title)) section = std::string(title);
  pages_.push_back({number, {}, std::move(section)});
}

std::expected<void, Failure> PageBuilder::block(std::string_view text) {
  text = trim_blanks(text);
  if (is_blank(text)) return {};
  // The two extra bytes pay for the blank line after the text: "Hi" charges 4.
  if (auto charged = charge(text.size() + 2); !charged) return charged;
  // Text met before any heading or page goes into a first part made here.
  if (pages_.empty()) pages_.push_back({});
  std::string& page = pages_.back().text;
  page += text;
  page += "\n\n";
  return {};
}

std::vector<ExtractedPage> PageBuilder::take() {
  // The blank line after the last block belongs to no block.
  for (auto& page : pages_) {
    while (!page.text.empty() && page.text.back() == '\n') page.text.pop_back();
  }
  return std::move(pages_);
}

// All or nothing: with 10 bytes held and a limit of 12, appending 3 bytes is refused and nothing
// is added.
bool Paragraph::append(std::string_view text, std::uint64_t limit) {
  if (text_.size() + text.size() > limit) return false;
  text_ += text;
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_space(c)) continue;
    // U+00A0 NO-BREAK SPACE, which word processors write for a fixed space.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

std::expected<Package, Failure> open_package(std::string_view bytes, std::string_view kind) {
  Package package;
  package.guard = std::make_unique<spreadsheet::Guard>();
  package.archive = spreadsheet::ZipArchive::open(bytes, *package.guard);
  if (package.archive) return package;
  // Reached only when the bytes are no zip: an OLE2 file holding the UTF-16LE stream name anywhere
  // is protected, any other is reported as the old binary format.
  if (bytes.starts_with(ole_signature)) {
    // sizeof also counts the literal's closing NUL, which is dropped; the NULs inside the name
    // stay.
    const std::string_view name(encrypted_package_name, sizeof encrypted_package_name - 1);
    if (bytes.find(name) != std::string_view::npos) return std::unexpected(DocumentError::protected_document());
    return std::unexpected(DocumentError::document_failed("il file non è un documento " + std::string(kind) +
                                                          " (forse è nel vecchio formato binario)"));
  }
  return std::unexpected(DocumentError::document_failed("archivio zip danneggiato o incompleto"));
}

Failure container_failure(const spreadsheet::Guard& guard, std::string message) {
  // A tripped guard wins over the message: the failure reports the exceeded bound instead.
  if (!guard.exceeded().empty()) return DocumentError::expands_too_much(guard.exceeded());
  return DocumentError::document_failed(std::move(message));
}

std::expected<bool, Failure> odf_encrypted(const Package& package) {
  constexpr std::string_view manifest = "META-INF/manifest.xml";
  // A package without a manifest counts as not encrypted.
  if (!package.archive->has(manifest)) return false;
  auto xml = spreadsheet::XmlStream::open(*package.archive, manifest);
  if (!xml) return std::unexpected(container_failure(*package.guard, xml.error()));
  while (true) {
    const auto more = (*xml)->next();
    if (!more) return std::unexpected(container_failure(*package.guard, more.error()));
    if (!*more) return false;
    // The first encryption-data start tag settles it; reaching the end of the manifest means
    // false.
    if ((*xml)->is_start() && (*xml)->local_name() == "encryption-data") return true;
  }
}

}  // namespace corvia::documents::readers::office
