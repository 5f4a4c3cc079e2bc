#pragma once
// What the web fuzz targets (fuzz-html, fuzz-epub) share, and what tests_documents replays: the
// input format, the e-books built from it, and the properties checked.
//
// fuzz-html: one byte of mode, then the page. Mode bit 0: read as xhtml, else as html. The same
// bytes also go through the plain text decoding (encoding::decode_text).
// fuzz-epub: one byte of mode, then the rest. Mode even: the rest is a whole file. Mode odd: the
// rest is parts separated by "\n@@\n", each "name\n" then its bytes, stored uncompressed in a zip
// built around them by zip_parts.hpp (so that the fuzzer reaches the package documents and
// chapters themselves).

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/encoding.hpp"
#include "documents/readers/epub.hpp"
#include "documents/readers/html.hpp"
#include "../zip_parts.hpp"

namespace corvia::fuzz {

// The reader's result, held to the reader's contract: pages of valid UTF-8 text with no white
// space at their ends, sections of valid UTF-8; or an error with a message of the kinds a
// damaged, refused or oversized document gives.
inline std::optional<std::string> check_reader_result(const documents::readers::ReaderResult& result) {
  using Kind = documents::DocumentError::Kind;
  if (!result) {
    const auto kind = result.error().kind();
    if (kind != Kind::DocumentFailed && kind != Kind::ExpandsTooMuch && kind != Kind::ProtectedDocument) {
      return "a failure of another kind: " + result.error().message();
    }
    if (!documents::encoding::valid_utf8(result.error().message())) return std::string("a message that is not UTF-8");
    return std::nullopt;
  }
  for (const auto& page : *result) {
    if (page.page) return std::string("a numbered part");
    if (page.text.empty()) return std::string("an empty part");
    if (!documents::encoding::valid_utf8(page.text)) return "a part that is not UTF-8: " + page.text.substr(0, 80);
    const char last = page.text.back();
    if (last == ' ' || last == '\n' || last == '\t' || last == '\r' || last == '\f') {
      return "a part ending in white space: " + page.text.substr(0, 80);
    }
    if (page.section) {
      if (page.section->empty()) return std::string("an empty section");
      if (!documents::encoding::valid_utf8(*page.section)) return std::string("a section that is not UTF-8");
      // (Whether a part starts with its heading cannot be told from outside: the text before a
      // document's first heading may itself begin with "#".)
    }
  }
  return std::nullopt;
}

inline std::optional<std::string> check_html_invariants(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const bool xhtml = static_cast<unsigned char>(input[0]) & 1;
  const std::string_view bytes = input.substr(1);
  if (auto broken = check_reader_result(documents::readers::read_html({bytes, xhtml ? "xhtml" : "html", {}}))) {
    return broken;
  }
  // A page read a slice at a time (cut wherever the slicer allows) gives what one whole parse
  // gives. Only when both succeed: the whole parse's tree may pass its budget where the
  // slices' do not.
  {
    using namespace documents::readers;
    const auto read_with = [&](HtmlSlicing slicing) {
      std::vector<documents::ExtractedPage> pages;
      std::uint64_t left = documents::limits::max_text_bytes;
      HtmlDocument document{bytes, xhtml, std::nullopt, false, slicing};
      const bool ok = append_html_parts(document, {}, left, documents::limits::max_text_bytes, pages).has_value();
      return std::make_pair(ok, std::move(pages));
    };
    const auto sliced = read_with(HtmlSlicing{0, 1, nullptr});
    const auto whole = read_with(HtmlSlicing{SIZE_MAX, SIZE_MAX, nullptr});
    if (sliced.first && whole.first && sliced.second != whole.second) {
      return std::string("a page read in slices differs from its whole parse");
    }
  }
  // The plain text decoding: valid UTF-8 out, and valid UTF-8 in comes out as it went in.
  const auto text = documents::encoding::decode_text(std::string(bytes));
  if (!text) return "plain text refused: " + text.error().message();
  if (!documents::encoding::valid_utf8(*text)) return std::string("plain text that is not UTF-8");
  if (documents::encoding::valid_utf8(bytes) && *text != bytes) return std::string("valid UTF-8 changed");
  return std::nullopt;
}

inline std::optional<std::string> check_epub_invariants(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const bool built = static_cast<unsigned char>(input[0]) & 1;
  const std::string bytes = built ? zip_of_parts(input.substr(1)) : std::string(input.substr(1));
  return check_reader_result(documents::readers::read_epub({bytes, "epub", {}}));
}

}  // namespace corvia::fuzz
