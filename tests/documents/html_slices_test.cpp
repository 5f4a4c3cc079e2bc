// A large page is parsed a slice at a time (html.hpp, HtmlSlicing): its parts must be exactly
// those of one whole parse. Real pages (tests/fixtures/html, Debian Reference) and a large page
// built from them are read both ways, with cuts as close together as the reader allows, and
// hand-written pages hold the shapes where a cut would change what the parser builds.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/html.hpp"

namespace fs = std::filesystem;
namespace readers = corvia::documents::readers;
using corvia::documents::ExtractedPage;

namespace {

const fs::path html_fixtures = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "html";

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Reading {
  std::vector<ExtractedPage> pages;
  std::size_t slices = 0;
};

// The page read with `slicing`; slices_read is filled in here.
Reading read_with(std::string_view bytes, readers::HtmlSlicing slicing, bool xhtml = false) {
  Reading out;
  slicing.slices_read = &out.slices;
  std::uint64_t text_left = corvia::documents::limits::max_text_bytes;
  readers::HtmlDocument document{bytes, xhtml, std::nullopt, false};
  document.slicing = slicing;
  auto appended = readers::append_html_parts(document, {}, text_left, corvia::documents::limits::max_text_bytes,
                                             out.pages);
  EXPECT_TRUE(appended.has_value()) << appended.error().message();
  return out;
}

const readers::HtmlSlicing whole{std::numeric_limits<std::size_t>::max(), 1, nullptr};

// Cuts wherever the reader finds one: every block boundary it trusts.
const readers::HtmlSlicing finest{0, 1, nullptr};

void expect_same_pages(const std::vector<ExtractedPage>& sliced, const std::vector<ExtractedPage>& reference) {
  ASSERT_EQ(sliced.size(), reference.size());
  for (std::size_t k = 0; k < sliced.size(); ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    EXPECT_EQ(sliced[k].section, reference[k].section);
    EXPECT_EQ(sliced[k].page, reference[k].page);
    if (sliced[k].text != reference[k].text) {
      std::size_t at = 0;
      while (at < sliced[k].text.size() && at < reference[k].text.size() && sliced[k].text[at] == reference[k].text[at]) {
        ++at;
      }
      const std::size_t from = at > 80 ? at - 80 : 0;
      ADD_FAILURE() << "the texts part at byte " << at << "\n  sliced: " << sliced[k].text.substr(from, 200)
                    << "\n  whole:  " << reference[k].text.substr(from, 200);
    }
  }
}

std::vector<fs::path> fixture_pages() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(html_fixtures)) {
    if (entry.path().extension() == ".html") out.push_back(entry.path());
  }
  return out;
}

TEST(HtmlSlices, RealPagesGiveTheSamePartsSlicedAsWhole) {
  const auto pages = fixture_pages();
  ASSERT_FALSE(pages.empty());
  for (const fs::path& path : pages) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = read_file(path);
    const Reading reference = read_with(bytes, whole);
    ASSERT_EQ(reference.slices, 1u);
    ASSERT_FALSE(reference.pages.empty());
    for (const std::size_t bytes_per_slice : {std::size_t{1}, std::size_t{700}, std::size_t{4096}}) {
      SCOPED_TRACE("slices of " + std::to_string(bytes_per_slice) + " bytes or more");
      const Reading sliced = read_with(bytes, {0, bytes_per_slice, nullptr});
      // Every writer's page has blocks at the top level or in plain divs: it is cut.
      EXPECT_GT(sliced.slices, 1u);
      expect_same_pages(sliced.pages, reference.pages);
    }
  }
}

// A page of several megabytes as one document: Debian Reference's appendix and the minutes of
// each writer, their bodies one after the other, in nested sections, read with the reader's own
// slicing.
TEST(HtmlSlices, ALargePageIsReadInSlicesWithTheTextOfTheWholePage) {
  const auto body_of = [](const std::string& page) {
    const auto open = page.find("<body");
    const auto start = page.find('>', open) + 1;
    return page.substr(start, page.rfind("</body>") - start);
  };
  std::string body;
  for (const fs::path& path : fixture_pages()) {
    // The pages in legacy charsets would not be text once they sit in a UTF-8 page.
    if (path.filename().string().find("1252") != std::string::npos ||
        path.filename().string().find("latin9") != std::string::npos) {
      continue;
    }
    body += "<section class=\"capitolo\">\n<div class=\"contenuto\">\n" + body_of(read_file(path)) +
            "\n</div>\n</section>\n";
  }
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Raccolta</title></head><body>\n";
  while (page.size() < (3u << 20)) page += body;
  page += "</body></html>\n";

  const Reading reference = read_with(page, whole);
  const Reading sliced = read_with(page, readers::HtmlSlicing{});
  EXPECT_GT(sliced.slices, 20u) << "a page of 3 MB is read in slices of 64 KB or more";
  expect_same_pages(sliced.pages, reference.pages);
  ASSERT_FALSE(sliced.pages.empty());
  EXPECT_EQ(sliced.pages.front().section, "Raccolta");
}

// Shapes where the parser carries something across a cut that the slice after it would not
// know, or where the tokenizer is not where a naive scan thinks: each read with cuts wherever
// the reader finds one, and compared with the whole parse. `cut` says whether this page must
// still be sliced (its cuts check out), or may fall back to one parse.
TEST(HtmlSlices, ShapesThatACutCouldChangeGiveTheTextOfTheWholePage) {
  struct Case {
    const char* name;
    std::string page;
    bool cut;
  };
  const std::string filler = "<p>Testo di riempimento del paragrafo.</p>\n";
  const std::vector<Case> cases = {
      {"plain blocks in nested divs and sections",
       "<!doctype html><title>T</title><div><section><p>uno</p><p>due</p>\n<h2>Capitolo</h2><p>tre</p></section>"
       "</div><div>quattro<p>cinque</p></div>sei",
       true},
      {"a bold left open across paragraphs comes back in each",
       "<div><p><b style=\"display:none\">nascosto</p><p>ancora nascosto</p><p>e qui</p></div><p>fine</p>", true},
      {"a bold closed by its div", "<div><b hidden><p>a</div><p>b</p><p>c</p>", true},
      {"a hidden div", "<div hidden>" + filler + filler + "</div>" + filler, true},
      {"a div hidden by its style", "<div style=\"DISPLAY: none\">" + filler + filler + "</div>" + filler, true},
      {"a style written with a character reference",
       "<div style=\"display&#58;none\">" + filler + filler + "</div>" + filler, true},
      {"a hidden paragraph before a div", "<p hidden>nascosto<div>visibile</div><p>altro</p>", true},
      {"a list item outside any list", "<li hidden>voce" + filler + filler, false},
      {"a list item outside a list with blocks", "<li>voce<div>blocco</div><p>altro</p><li>seconda<p>x</p>", false},
      {"a form closed by its div", "<div><form><p>a</p></div><form><p>b</p></form>" + filler, true},
      {"quirks: a table inside a hidden paragraph",
       "<p hidden>a" + filler + "<table><tr><td>cella</table>b<p>c</p>", true},
      {"no quirks: a table after a hidden paragraph",
       "<!DOCTYPE html><p hidden>a<table><tr><td>cella</table>b" + filler + filler, true},
      {"short comments", "<div><!--><p>dopo un commento vuoto</p><!---><div hidden>x</div>--><p>y</p></div>", true},
      {"a comment ended by --!>", "<div><!-- a --!><p>uno</p><!-- <div hidden> --><p>due</p></div>", true},
      {"a tag inside a quoted attribute value",
       "<div title=\"<p hidden>\"><p>uno</p><p title='</div><div hidden>'>due</p><p>tre</p></div>", true},
      {"a tag name running into another", "<div<p>uno</p><p>due</p>" + filler, false},
      {"a bogus comment holding a tag", "<div><!x <p hidden> ><p>uno</p><? <div hidden> ?><p>due</p></div>", true},
      {"script text holding an end tag lookalike",
       "<div><script>var a = '</scriptx><p hidden>';</script><p>uno</p><p>due</p></div>", true},
      {"script in its double escaped state",
       "<div><script><!--<script></script><p hidden>non è testo</p></script>--></script><p>uno</p>" + filler +
           "</div>",
       false},
      {"raw text and the title of the page",
       "<html><head><title>Il titolo</title><style>p{}</style></head><body><p>uno</p><textarea><p>testo"
       "</textarea><p>due</p><xmp><div hidden></xmp><p>tre</p>",
       true},
      {"a body tag after the first cut gives its attributes to the whole page",
       "<p>uno</p>" + filler + filler + "<body hidden><p>due</p>", false},
      {"a frameset", "<p>uno</p>" + filler + "<frameset><frame></frameset>", false},
      {"svg with character data", "<div><svg><![CDATA[ </svg><p hidden> ]]><text>etichetta</text></svg><p>uno</p>" +
                                      filler + "</div>",
       true},
      {"headings, lists and preformatted text between the cuts",
       "<h1>Uno</h1><p>a</p><ul><li>x<li>y</ul><ol start=\"3\"><li>z</ol><pre>\n  riga\n</pre><h2>Due</h2>"
       "<dl><dt>t<dd>d</dl><blockquote><p>citazione</p></blockquote><table><tr><td>a<td>b</table>",
       true},
      {"a misnested span", "<div><span><section><p>uno</span><p>due</p></section></div><p>tre</p>", true},
      {"a heading left open", "<h2>Titolo<p>dentro il titolo<div>ancora</div></h2><p>fuori</p>" + filler, true},
      {"a paragraph holding inline text after a cut", "<div>testo libero<p>uno</p>altro testo<p>due</p></div>", true},
      {"no-break spaces and entities", "<div><p>a&nbsp;b</p>&nbsp;<p>&amp;c</p></div>" + filler, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reference = read_with(c.page, whole);
    const Reading sliced = read_with(c.page, finest);
    expect_same_pages(sliced.pages, reference.pages);
    if (c.cut) {
      EXPECT_GT(sliced.slices, 1u);
    }
  }
}

}  // namespace
