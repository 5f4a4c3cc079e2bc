#include "documents/readers/html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

namespace readers = corvia::documents::readers;
using corvia::documents::DocumentError;
using corvia::documents::ExtractedPage;
using Kind = DocumentError::Kind;

namespace {

std::vector<ExtractedPage> read(std::string_view bytes, std::string_view kind = "html") {
  auto pages = readers::read_html({bytes, kind, {}});
  EXPECT_TRUE(pages.has_value()) << pages.error().message();
  return pages ? *pages : std::vector<ExtractedPage>{};
}

// All parts' text, one part after the other.
std::string all_text(const std::vector<ExtractedPage>& pages) {
  std::string out;
  for (const auto& page : pages) out += (out.empty() ? "" : "\n\n") + page.text;
  return out;
}

TEST(HtmlReader, KeepsOnlyTheTextABrowserShows) {
  const std::string page = R"(<!doctype html>
<html><head><title>Titolo</title><style>p { color: red }</style>
<script>var nascosto = "script";</script><meta charset="utf-8"></head>
<body>
<p>Visibile uno.</p>
<script>document.write("no")</script>
<noscript>Attiva JavaScript</noscript>
<template><p>modello</p></template>
<div hidden>nascosto dall'attributo</div>
<div hidden="until-found">trovabile</div>
<p style="color: red; DISPLAY : none">nascosto dallo stile</p>
<span style="visibility:hidden">invisibile</span>
<iframe src="x">testo dell'iframe</iframe>
<select><option>scelta uno</option><option>scelta due</option></select>
<dialog>finestra chiusa</dialog><dialog open>finestra aperta</dialog>
<svg><title>suggerimento</title><text>etichetta</text></svg>
<span aria-hidden="true">icona</span>
<!-- commento -->
<p>Visibile due.</p>
</body></html>)";
  EXPECT_EQ(all_text(read(page)),
            "Visibile uno.\n\ntrovabile\nfinestra aperta etichetta icona\n\nVisibile due.");
}

TEST(HtmlReader, CutsPartsAtHeadingsWithTheHeadingAsSection) {
  const std::string page = R"(<html><head><title> Il  mio
 sito </title></head><body>
<p>Prima dei titoli.</p>
<h1>Capitolo <em>uno</em></h1>
<p>Testo del capitolo.</p>
<h3>
  Una sezione
</h3>
<p>Testo della sezione.</p>
<h2></h2>
<p>Dopo un titolo vuoto.</p>
<h6><a href="#x">Ultima</a></h6>
</body></html>)";
  const auto pages = read(page);
  const std::vector<ExtractedPage> expected = {
      // The text before the first heading takes the page's title as its section.
      {std::nullopt, "Prima dei titoli.", "Il mio sito"},
      {std::nullopt, "## Capitolo uno\n\nTesto del capitolo.", "Capitolo uno"},
      // An empty heading starts nothing.
      {std::nullopt, "#### Una sezione\n\nTesto della sezione.\n\nDopo un titolo vuoto.", "Una sezione"},
      {std::nullopt, "###### Ultima", "Ultima"},
  };
  EXPECT_EQ(pages, expected);

  // Without a title, the text before the first heading has no section; a heading as long as a
  // page is text, not a section.
  const std::string long_heading(3000, 'x');
  EXPECT_EQ(read("<p>Solo testo.</p><h2>" + long_heading + "</h2><p>Dopo.</p>"),
            (std::vector<ExtractedPage>{{std::nullopt, "Solo testo.\n\n" + long_heading + "\n\nDopo.", std::nullopt}}));
}

TEST(HtmlReader, LaysOutListsTablesBreaksAndPreformattedText) {
  const std::string page = "<body>"
                           "<p>Una   riga\n   spezzata<br>a capo&nbsp;&nbsp;qui &amp; l&agrave;.</p>"
                           "<ul><li>mele</li><li>pere<ul><li>williams</li></ul></li><li></li></ul>"
                           "<ol start=\"3\"><li>terzo</li><li>quarto</li></ol>"
                           "<table><tr><th>Nome</th><th>Citt&agrave;</th></tr>"
                           "<tr><td>Anna</td><td>Roma</td></tr><tr><td>&nbsp;</td><td>Bari</td></tr></table>"
                           "<pre>  codice\n    rientrato</pre>"
                           "<p>in<b>line</b> <i>uniti</i></p>"
                           "</body>";
  EXPECT_EQ(all_text(read(page)),
            "Una riga spezzata\na capo qui & là.\n\n"
            "- mele\n- pere\n\n  - williams\n\n"
            "3. terzo\n4. quarto\n\n"
            "Nome | Città\nAnna | Roma\nBari\n\n"
            "  codice\n    rientrato\n\n"
            "inline uniti");
}

TEST(HtmlReader, HonoursTheDeclaredOrDetectedCharset) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind;
  };
  const std::string words = "caff\xe8 citt\xe0 perch\xe9";  // Windows-1252
  const std::vector<Case> cases = {
      {"meta charset", "<meta charset=windows-1252><p>" + words, "html"},
      {"meta http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"><p>" + words,
       "html"},
      // An ISO-8859-1 label is read as windows-1252, as browsers read it: 0x80 is the euro sign.
      {"latin-1 label", "<meta charset='iso-8859-1'><p>" + words, "html"},
      {"XML declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><html><body><p>" + words, "xhtml"},
      {"no declaration", "<html><body><p class=\"testo\">" + words + "</p></body></html>", "html"},
      {"UTF-16 with its mark",
       [] {
         std::string out = "\xFF\xFE";
         for (const char32_t c : std::u32string(U"<meta charset=windows-1252><p>caffè città perché")) {
           out.push_back(static_cast<char>(c & 0xFF));
           out.push_back(static_cast<char>(c >> 8));
         }
         return out;
       }(),
       "html"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF<p>caffè città perché", "html"},
      // What looks like a declaration inside a comment or an attribute's value is not one.
      {"meta in a comment",
       "<!-- <meta charset=koi8-r> --><div title='<meta charset=koi8-r>'><p>caffè città perché</p></div>", "html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_text(read(c.bytes, c.kind)), "caffè città perché") << c.name;
  }
  // A page that declares UTF-8 is read as UTF-8 even where it is not: its stray bytes are lost.
  EXPECT_EQ(all_text(read("<meta charset=utf-8><p>caff\xe8 città")), "caff\uFFFD città");
  // The prescan finds labels as browsers do; an unknown label is no declaration.
  EXPECT_EQ(readers::declared_charset("<meta content='text/html;charset=\"KOI8-R\"' http-equiv=content-type>", false),
            "koi8-r");
  EXPECT_EQ(all_text(read("<meta charset=nessuna><p>" + words)), "caffè città perché");
}

TEST(HtmlReader, ClosesSelfClosedRawTextElementsOfXhtml) {
  // As HTML, "<title/>" would open a title whose text runs to the end of the document.
  const std::string page = R"(<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title/><script src="a.js"/><style type="text/css"/></head>
<body><h1>Capitolo</h1><p>Il testo del capitolo.</p><textarea/><p>Dopo.</p></body></html>)";
  EXPECT_EQ(read(page, "xhtml"),
            (std::vector<ExtractedPage>{{std::nullopt, "## Capitolo\n\nIl testo del capitolo.\n\nDopo.", "Capitolo"}}));
}

TEST(HtmlReader, RefusesPagesNestedTooDeepAndBoundsItsText) {
  // Gumbo's time grows with tags times depth: such pages are refused before parsing, clearly.
  std::string deep;
  for (int k = 0; k < 5000; ++k) deep += "<div>";
  deep += "fondo";
  auto refused = readers::read_html({deep, "html", {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::DocumentFailed);
  EXPECT_EQ(refused.error().message(),
            "documento non leggibile: gli elementi della pagina HTML sono annidati troppo in profondità");
  // 1,500 levels are read, and no stack is walked down as deep as the tree goes.
  std::string nested;
  for (int k = 0; k < 1500; ++k) nested += "<section><blockquote>";
  EXPECT_EQ(all_text(read(nested.substr(0, nested.size() / 2) + "fondo")), "fondo");
  // Closed elements do not add up, nor do the raw text elements' contents.
  std::string flat = "<script>" + std::string(10000, '<') + "div></script>";
  for (int k = 0; k < 20000; ++k) flat += "<div><span>x</span></div>";
  EXPECT_EQ(read(flat).size(), 1u);

  // The text bound of the caller (an e-book's chapters share one).
  std::vector<ExtractedPage> pages;
  std::uint64_t left = 10;
  const auto over = readers::append_html_parts({"<p>più di dieci byte</p>", false, std::nullopt}, {}, left, 10, pages);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), Kind::ExpandsTooMuch);
  EXPECT_EQ(over.error().message(), "il file si espande oltre il limite consentito: il testo supera 10 byte");
  EXPECT_TRUE(pages.empty());
  left = 100;
  ASSERT_TRUE(readers::append_html_parts({"<p>nove byte</p>", false, std::string("Capitolo")}, {}, left, 100, pages));
  EXPECT_EQ(left, 100u - 9u);
  EXPECT_EQ(pages, (std::vector<ExtractedPage>{{std::nullopt, "nove byte", "Capitolo"}}));
}

TEST(HtmlReader, StopsWhenAsked) {
  std::string page;
  for (int k = 0; page.size() < (16u << 20); ++k) page += "<p>paragrafo <b>" + std::to_string(k) + "</b></p>";
  std::stop_source before;
  before.request_stop();
  const auto at_once = readers::read_html({page, "html", before.get_token()});
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error(), DocumentError::stopped());

  // Asked while gumbo builds the tree of 16 MB (seconds of work): the parse is left at its next
  // allocation, and what it built is freed with its arena.
  std::stop_source during;
  std::expected<std::vector<ExtractedPage>, DocumentError> result;
  std::jthread reader([&] { result = readers::read_html({page, "html", during.get_token()}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  during.request_stop();
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DocumentError::stopped());
}

}  // namespace
