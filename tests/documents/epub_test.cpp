/*
 * Tests the EPUB reader end to end. Fixture books go through the general extract entry point, and
 * their words and chapter names are compared with a plain-text rendering. Small books built in
 * memory as ZIP archives go straight to read_epub to check spine order, chapter naming from the
 * navigation document or the NCX, which parts are skipped, and each failure's kind and message.
 * Helpers turn pages into one joined text, a list of section names, or a lowercased word list, so
 * that comparisons ignore markup, spacing and case. The book helper's container always points at
 * OPS/libro.opf, so every manifest href is relative to OPS and every extra part's path must start
 * with it.
 */
#include "documents/readers/epub.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../spreadsheet/bomb_files.hpp"
#include "documents/extract.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
namespace readers = corvia::documents::readers;
using corvia::bombs::plain;
using corvia::documents::DocumentError;
using corvia::documents::ExtractedPage;
using Kind = DocumentError::Kind;
using Section = std::optional<std::string>;

namespace {

// Rooted at CORVIA_SOURCE_DIR, so the tests find the checked-in books whatever the working
// directory is.
const fs::path fixtures = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "epub";

std::string read_file(const fs::path& path) {
  // Opened in binary so the archive's bytes reach the reader unchanged; a file that cannot be
  // opened yields an empty string rather than an error.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Splits on every code point ICU does not call alphanumeric and lowercases the rest, so
// punctuation, line breaks and heading marks never affect a comparison: "L’alba, 5!" gives {"l",
// "alba", "5"}.
std::vector<std::string> words(std::string_view utf8) {
  std::vector<std::string> out;
  std::string word;
  // Invalid UTF-8 is replaced first, so to_code_points always receives valid text.
  for (const char32_t cp : corvia::text::to_code_points(corvia::text::lossy_utf8(utf8))) {
    if (u_isalnum(static_cast<UChar32>(cp))) {
      corvia::text::append_code_point(word, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // Clearing the moved-from string puts it in a known empty state before the next word is
      // built in it.
      word.clear();
    }
  }
  // Keeps the last word when the text ends on a letter or digit.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string all_text(const std::vector<ExtractedPage>& pages) {
  std::string out;
  // Each page is followed by a blank line, so one page "leggibile" becomes "leggibile\n\n", which
  // the font test below relies on.
  for (const auto& page : pages) out += page.text + "\n\n";
  return out;
}

std::vector<Section> sections(const std::vector<ExtractedPage>& pages) {
  std::vector<Section> out;
  // A page without a section keeps its place as an empty optional, so positions still line up with
  // the pages.
  for (const auto& page : pages) out.push_back(page.section);
  return out;
}

// The default stop token has no stop state and is never stopped, so only the bytes decide the
// result.
readers::ReaderResult read(const std::string& bytes) { return readers::read_epub({bytes, "epub", {}}); }

TEST(EpubReader, ReadsPandocBooksInSpineOrderWithTheirChapters) {
  const auto expected = words(read_file(fixtures / "racconto.txt"));
  // The two fixtures are the same story in two package versions: both must give racconto.txt's
  // words and the same five chapter names.
  for (const char* name : {"racconto.epub", "racconto-epub2.epub"}) {
    const auto document = corvia::documents::extract(fixtures / name);
    ASSERT_TRUE(document.has_value()) << name << ": " << document.error().message();
    EXPECT_EQ(document->kind, "epub");
    EXPECT_EQ(words(all_text(document->pages)), expected) << name;
    EXPECT_EQ(sections(document->pages),
              (std::vector<Section>{"Il custode del faro", "La tempesta", "Il registro", "L’alba", "Epilogo"}))
        << name;
    // The third chapter's text opens with its heading written as "### ", so headings survive as
    // markdown rather than being dropped.
    EXPECT_TRUE(document->pages[2].text.starts_with("### Il registro\n\nSul registro annotò l’ora")) << name;
  }
  // A chapter per second-level heading, footnotes at the end of their chapter: the same words as
  // pandoc's text of the source, in the chapters' order.
  const auto book = corvia::documents::extract(fixtures / "verbale.epub");
  ASSERT_TRUE(book.has_value()) << book.error().message();
  auto got = words(all_text(book->pages));
  auto want = words(read_file(fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "html" / "verbale.txt"));
  // Footnotes move to the end of their chapter, so the word order differs from pandoc's text;
  // after sorting, only which words occur and how often are compared.
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
  EXPECT_EQ(sections(book->pages), (std::vector<Section>{"Verbale dell’assemblea condominiale", "Convocazione",
                                                         "Ordine del giorno", "Discussione", "Bilancio", "Facciata",
                                                         "Chiusura"}));
}

TEST(EpubReader, RefusesDamagedAndProtectedBooksClearly) {
  const auto cut = read(read_file(fixtures / "racconto-troncato.epub"));
  ASSERT_FALSE(cut.has_value());
  // A truncated archive is reported as unreadable ZIP, the same message as bytes that only begin
  // with a ZIP signature.
  EXPECT_EQ(cut.error().message(), "documento non leggibile: l'e-book non è un archivio ZIP leggibile");
  // Its chapters named in META-INF/encryption.xml, as a shop's DRM does.
  const auto locked = read(read_file(fixtures / "racconto-protetto.epub"));
  ASSERT_FALSE(locked.has_value());
  // Both the error value and its user-facing message are checked, so a change to either is caught.
  EXPECT_EQ(locked.error(), DocumentError::protected_document());
  EXPECT_EQ(locked.error().message(), "documento protetto da password: non può essere letto");
}

// The parts of a small book: container, package (with `manifest` and `spine`), and `extra`.
std::string book(const std::string& manifest, const std::string& spine, std::vector<corvia::bombs::Part> extra = {}) {
  // The spine's toc="ncx" names the manifest id that the NCX test below gives its table of
  // contents.
  std::vector<corvia::bombs::Part> parts = {
      plain("mimetype", "application/epub+zip"),
      plain("META-INF/container.xml",
            R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
            R"(<rootfiles><rootfile full-path="OPS/libro.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"),
      plain("OPS/libro.opf", R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest>)" +
                                 manifest + "</manifest><spine toc=\"ncx\">" + spine + "</spine></package>"),
  };
  // The extra parts are appended after the fixed three, moved out of the by-value argument.
  for (auto& part : extra) parts.push_back(std::move(part));
  return corvia::bombs::zip_of(parts);
}

// The head's title "Titolo del file" becomes the section name of any chapter the contents do not
// list.
std::string chapter(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>Titolo del file</title></head><body>)" +
         body + "</body></html>";
}

TEST(EpubReader, FollowsTheSpineTheContentsAndThePartsNames) {
  const std::string manifest =
      R"(<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
      R"(<item id="note" href="testo/note.xhtml" media-type="application/xhtml+xml"/>)"
      R"(<item id="uno" href="testo/capitolo%20uno.xhtml" media-type="application/xhtml+xml"/>)"
      R"(<item id="due" href="testo/../testo/due.html" media-type="text/html"/>)"
      R"(<item id="css" href="stile.css" media-type="text/css"/>)"
      R"(<item id="fuori" href="../../fuori.xhtml" media-type="application/xhtml+xml"/>)";
  // Notes outside the reading order come last; a part named twice is read once; the stylesheet
  // and a part outside the book are no chapters.
  const std::string spine = R"(<itemref idref="note" linear="no"/><itemref idref="uno"/><itemref idref="css"/>)"
                            R"(<itemref idref="due"/><itemref idref="uno"/><itemref idref="fuori"/><itemref idref="manca"/>)";
  // The manifest href "capitolo%20uno.xhtml" must be percent-decoded to match the part with a
  // space in its name. "testo/../testo/due.html" must be normalised to match the contents link to
  // "testo/due.html". The landmarks nav is ignored, so "due" is named "Secondo".
  const std::string bytes = book(
      manifest, spine,
      {plain("OPS/nav.xhtml",
             R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><body>)"
             R"(<nav epub:type="landmarks"><ol><li><a href="testo/due.html">Punto di riferimento</a></li></ol></nav>)"
             R"(<nav epub:type="toc"><ol><li><a href="testo/capitolo%20uno.xhtml#inizio">Capitolo
                 primo</a></li><li><a href="testo/due.html">Secondo</a></li></ol></nav></body></html>)"),
       plain("OPS/testo/capitolo uno.xhtml", chapter("<p>Testo senza titolo.</p><h2>Un titolo</h2><p>Sotto.</p>")),
       plain("OPS/testo/due.html", "<html><body><p>Secondo capitolo, in HTML.</p></body></html>"),
       plain("OPS/testo/note.xhtml", chapter("<p>Una nota.</p>"))});
  const auto pages = read(bytes);
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  // Reading order here is uno, then due, then the non-linear note. The css item, the repeated uno,
  // the href leading outside the archive and the unknown idref "manca" give no page. The contents
  // label broken across lines is collapsed to "Capitolo primo", and its #inizio fragment still
  // matches the file.
  EXPECT_EQ(*pages, (std::vector<ExtractedPage>{
                        // The text before a chapter's first heading: the chapter's name in the contents.
                        {std::nullopt, "Testo senza titolo.", "Capitolo primo"},
                        {std::nullopt, "### Un titolo\n\nSotto.", "Un titolo"},
                        {std::nullopt, "Secondo capitolo, in HTML.", "Secondo"},
                        // Not in the contents: the file's own title.
                        {std::nullopt, "Una nota.", "Titolo del file"},
                    }));

  // Without a navigation document, epub 2's NCX names the chapters.
  const std::string ncx_book =
      book(R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)"
           R"(<item id="uno" href="uno.xhtml" media-type="application/xhtml+xml"/>)",
           R"(<itemref idref="uno"/>)",
           {plain("OPS/toc.ncx", R"(<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap><navPoint id="p1">)"
                                 R"(<navLabel><text>Dal sommario</text></navLabel><content src="uno.xhtml"/></navPoint></navMap></ncx>)"),
            plain("OPS/uno.xhtml", chapter("<p>Testo.</p>"))});
  const auto ncx = read(ncx_book);
  ASSERT_TRUE(ncx.has_value()) << ncx.error().message();
  // The NCX navLabel text names the chapter, taking the place of the file's own title.
  EXPECT_EQ(*ncx, (std::vector<ExtractedPage>{{std::nullopt, "Testo.", "Dal sommario"}}));
}

TEST(EpubReader, FailsWithItsMessageOnEachKindOfDamage) {
  const std::string chapter_item = R"(<item id="uno" href="uno.xhtml" media-type="application/xhtml+xml"/>)";
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a zip", "PK\x03\x04 non proprio", Kind::DocumentFailed,
       "documento non leggibile: l'e-book non è un archivio ZIP leggibile"},
      {"no container", corvia::bombs::zip_of({plain("mimetype", "application/epub+zip")}), Kind::DocumentFailed,
       "documento non leggibile: manca META-INF/container.xml"},
      {"bad XML in the package",
       corvia::bombs::zip_of({plain("META-INF/container.xml", R"(<container><rootfile full-path="a.opf"/></container>)"),
                              plain("a.opf", "<package><manifest><item id='x'</manifest>")}),
       Kind::DocumentFailed, ""},
      {"no chapter", book(chapter_item, ""), Kind::DocumentFailed,
       "documento non leggibile: l'e-book non ha capitoli leggibili"},
      // Fonts obfuscated as the standard says hide no text; anything else encrypted does.
      {"encrypted chapter",
       book(chapter_item, R"(<itemref idref="uno"/>)",
            {plain("OPS/uno.xhtml", chapter("<p>x</p>")),
             plain("META-INF/encryption.xml",
                   R"(<encryption xmlns:enc="http://www.w3.org/2001/04/xmlenc#"><enc:EncryptedData>)"
                   R"(<enc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes256-cbc"/>)"
                   R"(<enc:CipherData><enc:CipherReference URI="OPS/uno.xhtml"/></enc:CipherData></enc:EncryptedData></encryption>)")}),
       Kind::ProtectedDocument, "documento protetto da password: non può essere letto"},
  };
  for (const auto& c : cases) {
    const auto result = read(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
    if (!c.message.empty()) EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  // Indexes the vector by position, so this must stay the third case if the list is reordered.
  const auto bad_xml = read(cases[2].bytes);
  EXPECT_TRUE(bad_xml.error().message().starts_with("documento non leggibile: e-book danneggiato: a.opf: "))
      << bad_xml.error().message();

  // The same encryption.xml with the font-embedding algorithm instead of AES names the chapter,
  // yet it is still read, since only that algorithm is exempt.
  const auto fonts = read(book(chapter_item, R"(<itemref idref="uno"/>)",
                               {plain("OPS/uno.xhtml", chapter("<p>leggibile</p>")),
                                plain("META-INF/encryption.xml",
                                      R"(<encryption xmlns:enc="http://www.w3.org/2001/04/xmlenc#"><enc:EncryptedData>)"
                                      R"(<enc:EncryptionMethod Algorithm="http://www.idpf.org/2008/embedding"/>)"
                                      R"(<enc:CipherData><enc:CipherReference URI="OPS/uno.xhtml"/></enc:CipherData>)"
                                      R"(</enc:EncryptedData></encryption>)")}));
  ASSERT_TRUE(fonts.has_value()) << fonts.error().message();
  EXPECT_EQ(all_text(*fonts), "leggibile\n\n");
}

TEST(EpubReader, StopsAChapterThatInflatesTooFar) {
  // A chapter of 200 MB of one repeated paragraph deflates about a thousand times: the zip's
  // ratio bound stops it while it inflates, long before it is held.
  corvia::bombs::Part bomb{"OPS/uno.xhtml", "<html><body>", "<p>bomba</p>", 200u << 20 >> 4, "</body></html>", true, {}};
  const auto result = read(book(R"(<item id="uno" href="uno.xhtml" media-type="application/xhtml+xml"/>)",
                                R"(<itemref idref="uno"/>)", {std::move(bomb)}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::ExpandsTooMuch) << result.error().message();
  // The error names the part that inflated too far, so a user can tell which chapter was at fault.
  EXPECT_NE(result.error().message().find("OPS/uno.xhtml"), std::string::npos) << result.error().message();

  std::stop_source stop;
  // A stop requested before the call makes even a valid fixture end with the stopped error instead
  // of pages.
  stop.request_stop();
  const std::string bytes = read_file(fixtures / "racconto.epub");
  const auto stopped = readers::read_epub({bytes, "epub", stop.get_token()});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), DocumentError::stopped());
}

}  // namespace
