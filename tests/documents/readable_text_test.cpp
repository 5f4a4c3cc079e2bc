// What passages and citations keep of text that PDF readers leave full of dot leaders and
// font glyphs. The page texts are copied from what the OCR helper reads out of Debian's Italian
// LilyPond manuals (lilypond-doc-pdf-it, GFDL): the helper gives a page as one line, so a
// contents page is one run of «title . . . . number» entries and a music example is a control
// character followed by the letters that stand for notes.

#include "util/readable_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "database/retrieval.hpp"
#include "documents/chunking.hpp"
#include "documents/pdf.hpp"
#include "util/text.hpp"

using corvia::database::citation_excerpt;
using corvia::database::kCitationExcerptLimit;
using corvia::documents::Chunk;
using corvia::documents::ChunkOptions;
using corvia::documents::chunks;
using corvia::documents::ExtractedDocument;
using corvia::documents::ExtractedPage;
using corvia::text::LeaderEntries;
using corvia::text::readable_text;
using corvia::text::readable_text_if_changed;
namespace text = corvia::text;

namespace {

// Learning manual, page ii of its contents, as the helper reads it (shortened).
constexpr const char* kContentsPage =
    "ii Battuta parziale . . . . . . . . . . . . . . . . . . . . . . . . . . . . . 29 Gruppi irregolari. . . . . . . "
    ". . . . . . . . . . . . . . . . 30 Abbellimenti. . . . . . . . . . . . . . . . . . . . . . 30 3.2 Note "
    "simultanee . . . . . . . . . . . . . . . . . . . . . . . . . . 30 3.2.1 Espressioni musicali . . . . . . . . . . "
    ". . . . . . . . . . 30 Analogia: le espressioni matematiche . . . . . . . . . . . . . . . . . 31";
constexpr const char* kContentsReadable =
    "ii Battuta parziale 29 Gruppi irregolari. 30 Abbellimenti. 30 3.2 Note simultanee 30 3.2.1 Espressioni musicali "
    "30 Analogia: le espressioni matematiche 31";

// Its index (appendix C), two columns read across: a long entry leaves only two dots.
constexpr const char* kIndexPage =
    "213 Appendice C Indice di LilyPond A ... . . . . . . . . . . . . . . . . 20 Abbellimenti . . . . . . . . . . . 30 "
    "\\acciaccatura . . . . . . . . . . . 30 accidental . . . . . . . . . . . 16, 24 AccidentalPlacement, esempio di "
    "sovrascrittura . . 135 \\midi . . . . . . . . . . . 45, 67";
constexpr const char* kIndexReadable =
    "213 Appendice C Indice di LilyPond A 20 Abbellimenti 30 \\acciaccatura 30 accidental 16, 24 "
    "AccidentalPlacement, esempio di sovrascrittura 135 \\midi 45, 67";

// A tutorial page: each example's output is the music font's glyphs.
constexpr const char* kMusicPage =
    "L\xE2\x80\x99output grafico \xC3\xA8: \x05 \xC2\xAA h h hh Nota: Le note e i testi nel file. Produrr\xC3\xA0 "
    "questo output: \x05 \xC2\xAA h Ora prosegui col Capitolo 2. \\relative { a'4 r r2 r8 a r4 r4. r8 } u \x05 "
    "\xC2\xAA h \xC2\x8D \xC2\x88 \xC2\x92 h \xC2\x8D \xC2\x8DP \xC2\x92 Indicazione di tempo";
constexpr const char* kMusicReadable =
    "L\xE2\x80\x99output grafico \xC3\xA8: Nota: Le note e i testi nel file. Produrr\xC3\xA0 questo output: Ora "
    "prosegui col Capitolo 2. \\relative { a'4 r r2 r8 a r4 r4. r8 } u Indicazione di tempo";

struct Case {
  const char* name;
  std::string input;
  std::string readable;
};

const std::vector<Case>& cleaning_cases() {
  static const std::vector<Case> cases = {
      {"contents page from the helper", kContentsPage, kContentsReadable},
      {"index page from the helper", kIndexPage, kIndexReadable},
      {"music glyphs from the helper", kMusicPage, kMusicReadable},
      {"contents laid out in lines",
       "Sommario\n\n1      Installazione . . . . . . . . . . 1\n    1.1 Installazione grafica . . . . . . . 4\n",
       "Sommario\n\n1      Installazione 1\n    1.1 Installazione grafica 4"},
      {"leader at the end of its line", "Prefazione . . . . . . . .\nxi", "Prefazione\nxi"},
      {"unspaced dots", "Titolo.........45 e Capo..........ii", "Titolo 45 e Capo ii"},
      {"ellipses as leaders", "Capitolo 3 \xE2\x80\xA6\xE2\x80\xA6\xE2\x80\xA6 12", "Capitolo 3 12"},
      {"middle dots and dot leaders",
       "Voce \xC2\xB7 \xC2\xB7 \xC2\xB7 \xC2\xB7 \xC2\xB7 7 Altro \xE2\x80\xA4\xE2\x80\xA4\xE2\x80\xA4\xE2\x80\xA4\xE2\x80\xA4 8",
       "Voce 7 Altro 8"},
      {"underscores of a form", "Firma ______________ Data ________", "Firma Data"},
      {"private-use glyphs", "Nota \xEE\x80\x81\xEE\x80\x82 sul rigo", "Nota sul rigo"},
      // A fret diagram: the dots after the glyph are the font's, not a leader to page 231.
      {"dots after a glyph", "X O O \x05 \xC2\xAA .... 231 8 Il comando", "X O O 231 8 Il comando"},
      {"a symbol font's bullet keeps the words after it",
       "\xEF\x82\xB7 Il contratto scade. \xEF\x82\xB7 Se il canone sale", "Il contratto scade. Se il canone sale"},
      {"replacement and object characters", "Firma\xEF\xBF\xBC del \xEF\xBF\xBD cliente", "Firma del cliente"},
      {"private use of planes 15 and 16", "\xF3\xB0\x80\x81 testo \xF4\x8F\xBF\xBD", "testo"},
      {"controls inside a word", "ab\x01" "cd e gen\xC2\xAD" "tile", "abcd e gentile"},
      {"line breaks become line feeds", "riga uno\r\nriga due\rriga tre\x0Cpagina\xC2\x85" "fine",
       "riga uno\nriga due\nriga tre\npagina\nfine"},
      {"a line of glyphs between paragraphs", "# Titolo\n\n\xEE\x80\x80 \xEE\x80\x81\n\nTesto", "# Titolo\n\nTesto"},
      // Text that must come out exactly as it went in.
      {"ellipses in prose", "Ma\xE2\x80\xA6 forse domani. E poi... vedremo. Ma. . . forse. Ma\xE2\x80\xA6.",
       "Ma\xE2\x80\xA6 forse domani. E poi... vedremo. Ma. . . forse. Ma\xE2\x80\xA6."},
      // From the LibreOffice help: a menu item's «...» and the sentence's full stop.
      {"a menu item before a full stop",
       "Scegliere Dati - Ordina....\n\npremete il pulsante .... Si apre, risultato2, \xE2\x80\xA6.",
       "Scegliere Dati - Ordina....\n\npremete il pulsante .... Si apre, risultato2, \xE2\x80\xA6."},
      {"a date mask mixes its marks", "la maschera \"__.__.2000\" e \"__/__\"", "la maschera \"__.__.2000\" e \"__/__\""},
      {"decimal numbers and versions", "Costa 3,50 euro, cio\xC3\xA8 3.5; il 12.5% in pi\xC3\xB9. Versione 2.24.1.",
       "Costa 3,50 euro, cio\xC3\xA8 3.5; il 12.5% in pi\xC3\xB9. Versione 2.24.1."},
      {"ordinals and one-letter words", "1\xC2\xAA edizione, 2\xC2\xBA piano: a e i o",
       "1\xC2\xAA edizione, 2\xC2\xBA piano: a e i o"},
      {"identifiers and tables", "__init__ e nome_file\nA | 1 | 2,5 | 3\n    rientro   conservato",
       "__init__ e nome_file\nA | 1 | 2,5 | 3\n    rientro   conservato"},
      {"tab and emoji", "a\tb \xF0\x9F\x98\x80 \xE8\xAA\x9E", "a\tb \xF0\x9F\x98\x80 \xE8\xAA\x9E"},
  };
  return cases;
}

TEST(ReadableText, CleansLeadersAndGlyphsAndKeepsText) {
  for (const auto& c : cleaning_cases()) {
    EXPECT_EQ(readable_text(c.input), c.readable) << c.name;
    // Text with nothing to clean is not copied.
    const auto changed = readable_text_if_changed(c.input);
    EXPECT_EQ(changed.has_value(), text::trim(c.input) != c.readable) << c.name;
  }
  // Invalid UTF-8 is read with U+FFFD, which is then dropped.
  EXPECT_EQ(readable_text("caff\xE8 lungo"), "caff lungo");
  EXPECT_EQ(readable_text("\x05 \xEE\x80\x80 \xC2\xAA"), "");
}

TEST(ReadableText, CitationsShowTheReadableText) {
  // Passages stored before the chunker cleaned them.
  for (const auto& c : cleaning_cases()) {
    if (c.readable.empty()) continue;
    EXPECT_EQ(citation_excerpt(c.input), corvia::database::excerpt(c.readable, kCitationExcerptLimit)) << c.name;
  }
  // The limit counts what is shown: 400 characters of leaders do not use up the excerpt.
  std::string leaders;
  for (int i = 0; i < 200; ++i) leaders += ". ";
  const std::string stored = "Tutorial " + leaders + "15 Altezze " + leaders + "16";
  EXPECT_EQ(citation_excerpt(stored), "Tutorial 15 Altezze 16");
  const std::string long_text = std::string(300, 'x') + " . . . . . fine";
  EXPECT_EQ(citation_excerpt(long_text), std::string(280, 'x') + "\xE2\x80\xA6");
  // Nothing readable: the stored text rather than an empty quote.
  EXPECT_EQ(citation_excerpt("\xEE\x80\x80\xEE\x80\x81"), "\xEE\x80\x80\xEE\x80\x81");
  // Cleaned text is trimmed before it is measured: the glyph and the blanks it leaves take no room.
  EXPECT_EQ(citation_excerpt("\x05  " + std::string(280, 'y') + " \xEE\x80\x80"), std::string(280, 'y'));
}

TEST(ReadableText, CountsContentsEntries) {
  struct EntryCase {
    const char* name;
    std::string input;
    LeaderEntries expected;
  };
  const std::vector<EntryCase> cases = {
      // «ii» opens the first entry; every word is in one of the six entries.
      {"contents page", kContentsPage, {22, 22, 6, 31}},
      // «... . . .» is a leader (the index entry «...» itself); «16, 24» and «45, 67» are two references.
      {"index page", kIndexPage, {23, 23, 6, 135}},
      {"prose", "Il contratto scade il 5 maggio. Il canone costa 700 euro.", {11, 0, 0, 0}},
      {"a leader without page", "Firma ________ del cliente", {3, 0, 0, 0}},
      {"a price is no page", "Caff\xC3\xA8 . . . . . 1,20 Cappuccino . . . . 1,50", {4, 0, 0, 0}},
      {"a line starts an entry", "Premessa del libro\nCapitolo primo . . . . 3\nfine", {7, 3, 1, 3}},
      {"dots after a glyph", "X O O \x05 \xC2\xAA .... 231 8 Il comando", {7, 0, 0, 0}},
      {"a range", "Indice analitico . . . . 45\xE2\x80\x93" "47", {3, 3, 1, 47}},
  };
  for (const auto& c : cases) {
    LeaderEntries seen;
    (void)readable_text_if_changed(c.input, &seen);
    EXPECT_EQ(seen, c.expected) << c.name << ": " << seen.words << " " << seen.entry_words << " " << seen.entries
                                << " " << seen.largest_reference;
  }
}

ExtractedDocument pdf(std::vector<std::string> pages) {
  ExtractedDocument document{"hash", "pdf", {}, false};
  for (std::size_t i = 0; i < pages.size(); ++i) document.pages.push_back({i + 1, std::move(pages[i])});
  return document;
}

std::vector<std::pair<std::uint64_t, std::string>> page_contents(const std::vector<Chunk>& list) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& c : list) out.emplace_back(c.page.value_or(0), c.content);
  return out;
}

// Body text long enough for the contents page's references (up to 31) to fall inside it.
std::vector<std::string> manual_with_contents(std::string contents) {
  std::vector<std::string> pages{std::move(contents)};
  for (int i = 2; i <= 40; ++i) pages.push_back("Pagina " + std::to_string(i) + " del manuale.");
  return pages;
}

TEST(ChunksOfReadableText, CutsPassagesFromTheReadableText) {
  const auto list = chunks(pdf({kMusicPage, "Testo \xEE\x80\x80 normale . . . . . . . . . . . . fine"}));
  EXPECT_EQ(page_contents(list),
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, kMusicReadable}, {2, "Testo normale fine"}}));
  // Sections are found in the readable text: the heading's glyph is gone.
  const auto titled = chunks(pdf({"# \xEE\x80\x80 Risultati\ncorpo"}));
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(titled[0].section, "Risultati");
}

TEST(ChunksOfReadableText, ContentsAndIndexPagesGiveNoPassage) {
  auto manual = manual_with_contents(kContentsPage);
  manual.push_back(kIndexPage);  // page 41: its references go up to 135, past the last page
  manual.push_back("\x05 \xC2\xAA h h \xEE\x80\x80");  // only glyphs: no passage
  for (int i = 43; i <= 140; ++i) manual.push_back("Altra pagina.");
  const auto list = chunks(pdf(manual));
  ASSERT_FALSE(list.empty());
  for (const auto& c : list) {
    EXPECT_NE(c.page, 1u) << c.content;
    EXPECT_NE(c.page, 41u) << c.content;
    EXPECT_NE(c.page, 42u) << c.content;
  }
  EXPECT_EQ(list.size(), 140u - 3u);

  // The same page stays when its references point past the document: it is not this
  // document's contents (a price list in whole euros, an excerpt of a longer book).
  const auto short_document = chunks(pdf({kContentsPage, "Pagina 2."}));
  EXPECT_EQ(page_contents(short_document),
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, kContentsReadable}, {2, "Pagina 2."}}));

  // A text file has no pages to point at: its leaders are collapsed and its lines kept.
  const ExtractedDocument note{"hash", "md", {{std::nullopt, kContentsPage}}, false};
  EXPECT_EQ(page_contents(chunks(note)), (std::vector<std::pair<std::uint64_t, std::string>>{{0, kContentsReadable}}));

  // The earlier behaviour, for the benchmark that compares them.
  const auto kept = chunks(pdf(manual_with_contents(kContentsPage)), ChunkOptions{true, false});
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0].content, kContentsReadable);
  const auto as_read = chunks(pdf(manual_with_contents(kContentsPage)), ChunkOptions{false, false});
  ASSERT_FALSE(as_read.empty());
  EXPECT_EQ(as_read[0].content, kContentsPage);
}

TEST(ChunksOfReadableText, ADocumentStillGivesAPassage) {
  // Only contents: they are its answer, cut from the readable text.
  auto only_contents = pdf({kContentsPage, kContentsPage});
  for (int i = 3; i <= 40; ++i) only_contents.pages.push_back({static_cast<std::uint64_t>(i), "   "});
  EXPECT_EQ(page_contents(chunks(only_contents)),
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, kContentsReadable}, {2, kContentsReadable}}));
  // Only glyphs: the text as the reader gave it, so the document is not lost without a trace.
  const auto glyphs = chunks(pdf({"  \x05 \xC2\xAA h h  ", "\xEE\x80\x80"}));
  EXPECT_EQ(page_contents(glyphs), (std::vector<std::pair<std::uint64_t, std::string>>{
                                       {1, "\x05 \xC2\xAA h h"}, {2, "\xEE\x80\x80"}}));
  EXPECT_TRUE(chunks(pdf({"   ", "\n"})).empty());
}

// The real PDF through the real helper: what the OCR helper reads of two LilyPond pages
// (tests/fixtures/pdf-real/README.md) has the leaders and the glyphs; the passages have neither.
TEST(ChunksOfReadableText, ARealManualsPagesThroughTheHelper) {
  namespace fs = std::filesystem;
  const fs::path helper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
  if (!fs::exists(fs::path(CORVIA_SOURCE_DIR) / "ocr-helper" / "CMakeLists.txt")) {
    GTEST_SKIP() << "this checkout has no OCR helper";
  }
  ASSERT_TRUE(fs::is_regular_file(helper)) << helper << " is missing: build the target corvia-ocr";
  const fs::path pdf = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "pdf-real" / "lilypond-learning-it.pdf";
  std::ifstream in(pdf, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  corvia::documents::PdfChain chain;
  chain.helper_places = {helper};
  const auto read = corvia::documents::extract_pdf(pdf, bytes.str(), {}, chain);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->pages.size(), 2u);
  const std::string& contents = read->pages[0].text;
  const std::string& music = read->pages[1].text;
  ASSERT_NE(contents.find("Battuta parziale . . . . . ."), std::string::npos) << contents;
  ASSERT_NE(music.find("\x05 \xC2\xAA h"), std::string::npos) << music;

  const auto list = chunks(ExtractedDocument{"hash", "pdf", read->pages, false});
  ASSERT_EQ(list.size(), 2u);  // two pages of a two-page document: the contents point past it
  EXPECT_EQ(list[0].content.substr(0, 61), "ii Battuta parziale 29 Gruppi irregolari. 30 Abbellimenti. 30");
  EXPECT_NE(list[0].content.find("3.2.1 Espressioni musicali 30 Analogia: le espressioni matematiche 31"),
            std::string::npos);
  EXPECT_NE(list[1].content.find("a a a a2 } hhhhhhhhN Per creare note puntate"), std::string::npos) << list[1].content;
  EXPECT_NE(list[1].content.find("r4. r8 } u Indicazione di tempo"), std::string::npos) << list[1].content;
  for (const auto& c : list) {
    EXPECT_EQ(c.content.find(". . ."), std::string::npos) << c.content;
    EXPECT_EQ(c.content.find("\xC2\xAA"), std::string::npos) << c.content;  // the glyph ª
    for (const char32_t cp : text::to_code_points(c.content)) {
      EXPECT_FALSE(cp < 0x20 && cp != U'\n' && cp != U'\t') << static_cast<unsigned>(cp);
      EXPECT_FALSE(cp >= 0x7F && cp <= 0x9F) << static_cast<unsigned>(cp);
    }
  }
}

}  // namespace
