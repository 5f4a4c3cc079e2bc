#pragma once
// What the office readers (docx, odt, pptx, odp) share: the document's text gathered into
// pages under a budget, paragraphs and table rows as they are met in the XML stream, and the
// package's opening and errors. Internal to the readers of corvia_office.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "documents/document_error.hpp"
#include "documents/readers/reader.hpp"
#include "documents/spreadsheet/containers.hpp"
#include "documents/spreadsheet/limits.hpp"

namespace corvia::documents::readers::office {

// How deep elements may nest in a part: libxml2 refuses past 256 levels on its own; the
// readers' own stacks (tables in tables, frames in frames) are held to this.
inline constexpr std::size_t max_nesting = 64;

// A failure inside a reader: the DocumentError it becomes.
using Failure = DocumentError;

// The pages of one document, built in order. Text is appended to the current page; a heading
// opens a new part (no page number, the heading as its section and as its first line), a slide
// a new numbered page. All text together is held to `budget` bytes.
class PageBuilder {
 public:
  explicit PageBuilder(std::uint64_t budget) : budget_(budget) {}

  // A heading of `level` (1..9; outside that range it is clamped): a new part starts with
  // heading_marks(level), a space and the title. An empty title is no heading: its text stays a paragraph.
  [[nodiscard]] std::expected<void, Failure> heading(int level, std::string_view title);
  // A new part with neither heading nor page (notes, headers and footers after the body): its
  // text is not under the last heading. Nothing happens when the current part is still empty.
  void part();
  // A new numbered page (a slide) with its title as section (none when empty).
  void page(std::uint64_t number, std::string_view title);
  // A block of text (paragraph, table row, note) on its own lines: blank lines around it.
  // Blank blocks are dropped.
  [[nodiscard]] std::expected<void, Failure> block(std::string_view text);

  [[nodiscard]] std::vector<ExtractedPage> take();

 private:
  [[nodiscard]] std::expected<void, Failure> charge(std::size_t bytes);
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  std::vector<ExtractedPage> pages_;
};

// Text gathered for one paragraph from the runs of the stream. Whitespace is kept as written
// (xml:space, text:s); `append` refuses once the paragraph passes `max_paragraph_bytes`, so a
// paragraph that never ends cannot grow past the document's budget.
class Paragraph {
 public:
  [[nodiscard]] bool append(std::string_view text, std::uint64_t limit);
  void clear() { text_.clear(); }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// `text` with runs of spaces and tabs at either end taken off (what a paragraph's block shows).
[[nodiscard]] std::string_view trim_blanks(std::string_view text);
// True when `text` holds nothing but ASCII white space and no-break spaces.
[[nodiscard]] bool is_blank(std::string_view text);

// The package opened from the file's bytes, with the guard holding its bounds.
struct Package {
  std::unique_ptr<spreadsheet::Guard> guard;
  std::unique_ptr<spreadsheet::ZipArchive> archive;
};

// Opens the zip package. An OLE2 file holding an EncryptedPackage (how Word and PowerPoint
// store a document with a password, and LibreOffice too when it saves one as docx) is refused
// as protected; anything else that is no zip is a damaged document.
[[nodiscard]] std::expected<Package, Failure> open_package(std::string_view bytes, std::string_view kind);

// The error a container or XML failure becomes: past a bound (the guard says so) the file
// expands too much, otherwise it is damaged.
[[nodiscard]] Failure container_failure(const spreadsheet::Guard& guard, std::string message);

// Whether the ODF package's manifest says its content is encrypted.
[[nodiscard]] std::expected<bool, Failure> odf_encrypted(const Package& package);

// Checks the stop token: the error to return once a stop is asked for.
[[nodiscard]] inline std::expected<void, Failure> check_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  return {};
}

// The longest paragraph or table row a reader holds before it is cut off as too much text.
inline constexpr std::uint64_t max_paragraph_bytes = 16ull << 20;

}  // namespace corvia::documents::readers::office
