#pragma once
// Web pages (html, htm, xhtml) through gumbo, an HTML5 parser: the text a browser shows, in
// parts cut at the headings h1..h6 (reader.hpp says how parts look).
//
// - Charset: a byte-order mark, else what the page declares (<meta charset>, <meta http-equiv
//   content-type>, an XML declaration), else UTF-8 when the bytes are valid UTF-8, else the
//   encodings Italian files use, as for plain text (encoding.hpp).
// - Visible text only: nothing of head, script, style, template, noscript, iframe, select,
//   a closed dialog, or of an element hidden by the hidden attribute or an inline style of
//   display:none or visibility:hidden.
// - Layout: paragraphs and blocks apart by a blank line, line breaks kept, white space of the
//   source collapsed as a browser does (but kept inside pre and textarea), list items as
//   Markdown items ("- ", "1. "), the cells of a table row joined by " | ", a row a line.
// - Bounded: the parser's tree is built in an arena held to a budget (a page past it fails with
//   expands_too_much), the text to limits::max_text_bytes; the stop token is looked at while the
//   parser allocates and between elements.
// - Memory: gumbo's tree costs 10 to 15 times the page, so a large page is parsed a slice at a
//   time, cut between blocks where nothing but plain containers (div, section…) is open, each
//   slice's tree dropped before the next is built. The text is the same as of one whole parse:
//   each cut is checked against the parser's own state, and a page where a check fails is
//   parsed whole (see HtmlSlicing).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// html, htm, xhtml. The text before the first heading, if any, is a part whose section is the
// page's <title> when it has one.
[[nodiscard]] ReaderResult read_html(const ReaderInput& input);

// When a page is parsed in slices: above `above` bytes of UTF-8, in slices of at least `bytes`.
// The defaults suit the readers; tests lower them to compare a sliced reading with a whole one.
struct HtmlSlicing {
  std::size_t above = 256u << 10;
  std::size_t bytes = 64u << 10;
  // When set, receives how many slices the text came from: 1 for a whole parse (a small page, a
  // page without a safe cut, or one whose cuts did not check out and was parsed again whole).
  std::size_t* slices_read = nullptr;
};

// One HTML document inside another format (a chapter of an e-book).
struct HtmlDocument {
  std::string_view bytes;
  // XML syntax (XHTML): with no charset declared, UTF-8; self-closed elements whose content an
  // HTML parser reads as raw text (<title/>, <script/>…) are closed at once instead of hiding
  // the rest of the document.
  bool xhtml = false;
  // The section of the text before the document's first heading (a chapter's name in the
  // book's table of contents); without it, the document's <title>.
  std::optional<std::string> lead_section;
  // The bytes are UTF-8 already (a mail part its reader decoded by the part's MIME charset): a
  // charset the document declares inside is not applied a second time.
  bool utf8 = false;
  HtmlSlicing slicing{};
};

// Appends the parts of `document` to `pages`. `text_left` is what the caller's text bound has
// left; it is reduced by the text added, and passing it fails with expands_too_much naming
// `text_bound`. Errors as for read_html.
[[nodiscard]] std::expected<void, DocumentError> append_html_parts(const HtmlDocument& document,
                                                                   const std::stop_token& stop,
                                                                   std::uint64_t& text_left, std::uint64_t text_bound,
                                                                   std::vector<ExtractedPage>& pages);

// The charset label an HTML or XHTML document declares in its first kilobytes: a <meta charset>,
// the charset of a <meta http-equiv="content-type"> (both found as browsers' prescan finds them,
// past comments and attribute values), or the encoding of an XML declaration at the start (first
// for XHTML, after the meta tags for HTML). Empty when none. The label is as written; see
// encoding::charset_for_label.
[[nodiscard]] std::string declared_charset(std::string_view bytes, bool xhtml);

}  // namespace corvia::documents::readers
