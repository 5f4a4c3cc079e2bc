#pragma once
// Paragraphs into pages for the readers of formats without pages (rtf, doc): one part per
// heading, the heading written at the start of its part as a Markdown heading line and kept as
// the part's section; what comes before the first heading is a part without section. Notes
// (footnotes, endnotes) gathered apart are written after the body, in a part of their own.
// The text of all parts together is held to a bound (documents/expansion_limits.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

class Outline {
 public:
  explicit Outline(std::uint64_t text_bound) : bound_(text_bound) {}

  // Adds one paragraph (UTF-8, no line feed needed at its end). `heading_level` 1..9 makes it
  // the heading of a new part; 0 is body text. White space at either end is dropped and an
  // empty paragraph is left out. false once the text has passed the bound.
  bool paragraph(std::string_view text, int heading_level = 0);
  // A paragraph of the notes written after the body.
  bool note(std::string_view text);
  [[nodiscard]] bool over_bound() const { return over_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

  // The parts in order; parts with no text are left out.
  std::vector<ExtractedPage> finish();

 private:
  bool count(std::size_t bytes);
  std::uint64_t bound_;
  std::uint64_t bytes_ = 0;
  bool over_ = false;
  std::vector<ExtractedPage> parts_;
  std::string notes_;
};

// Text without the ASCII white space and control characters at either end.
std::string_view trim_ascii(std::string_view text);

// Appends a code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD. (The
// readers' libraries stay apart from the core, so they do not call util/text.)
void append_utf8(std::string& out, char32_t code_point);

}  // namespace corvia::documents::readers
