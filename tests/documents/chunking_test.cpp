#include "documents/chunking.hpp"

#include <gtest/gtest.h>

#include <random>

#include "chunk_invariants.hpp"
#include "util/text.hpp"

using corvia::documents::Chunk;
using corvia::documents::chunks;
using corvia::documents::ExtractedDocument;
using corvia::documents::ExtractedPage;
namespace text = corvia::text;

namespace {

// n code points without any break character or white space, every position different
// from its neighbours so that a passage shows exactly where it was cut.
std::u32string letters(std::size_t n, char32_t base = U'a') {
  std::u32string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(base + static_cast<char32_t>(i % 23));
  return out;
}

ExtractedDocument one_page(const std::u32string& page_text, std::optional<std::uint64_t> page = std::nullopt) {
  return {"hash", "txt", {{page, text::from_code_points(page_text)}}, false};
}

// Code points first … last (both included) of `page_text`, as UTF-8.
std::string span(const std::u32string& page_text, std::size_t first, std::size_t last) {
  return text::from_code_points(std::u32string_view(page_text).substr(first, last - first + 1));
}

std::vector<std::string> contents(const std::vector<Chunk>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.content);
  return out;
}

TEST(Chunks, CutsWindowsAtTheRightCodePoints) {
  struct Case {
    const char* name;
    std::size_t length;
    std::vector<std::pair<std::size_t, char32_t>> marks;  // characters placed at positions
    std::vector<std::pair<std::size_t, std::size_t>> passages;
  };
  const std::vector<Case> cases = {
      {"exactly one window", 1800, {}, {{0, 1799}}},
      {"one code point more", 1801, {}, {{0, 1799}, {1580, 1800}}},
      {"no break characters", 4000, {}, {{0, 1799}, {1580, 3379}, {3160, 3999}}},
      {"full stop at 1500", 4000, {{1500, U'.'}}, {{0, 1500}, {1281, 3080}, {2861, 3999}}},
      {"break at 1349 is too early", 4000, {{1349, U'.'}}, {{0, 1799}, {1580, 3379}, {3160, 3999}}},
      {"break at 1350 is used", 4000, {{1350, U'.'}}, {{0, 1350}, {1131, 2930}, {2711, 3999}}},
      {"exclamation mark", 4000, {{1600, U'!'}}, {{0, 1600}, {1381, 3180}, {2961, 3999}}},
      {"question mark", 4000, {{1600, U'?'}}, {{0, 1600}, {1381, 3180}, {2961, 3999}}},
      {"line feed is trimmed off", 4000, {{1600, U'\n'}}, {{0, 1599}, {1381, 3180}, {2961, 3999}}},
      {"comma is no break", 4000, {{1600, U','}, {1700, U';'}}, {{0, 1799}, {1580, 3379}, {3160, 3999}}},
      {"the last break in range wins", 4000, {{1400, U'.'}, {1700, U'?'}, {1650, U'!'}},
       {{0, 1700}, {1481, 3280}, {3061, 3999}}},
      {"break at the window's last position", 4000, {{1799, U'.'}}, {{0, 1799}, {1580, 3379}, {3160, 3999}}},
      // The window that reaches the end of the page is not searched.
      {"last window not searched", 3000, {{2900, U'.'}}, {{0, 1799}, {1580, 2999}}},
  };
  for (const auto& c : cases) {
    std::u32string page = letters(c.length);
    for (const auto& [position, cp] : c.marks) page[position] = cp;
    std::vector<std::string> expected;
    for (const auto& [first, last] : c.passages) expected.push_back(span(page, first, last));
    EXPECT_EQ(contents(chunks(one_page(page))), expected) << c.name;
  }
}

TEST(Chunks, CountsCodePointsNotBytes) {
  // Two-, three- and four-byte letters: 1800 of them are one passage, 1801 are two.
  for (const char32_t letter : {U'è', U'語', U'😀'}) {
    const std::u32string page_1800(1800, letter);
    EXPECT_EQ(contents(chunks(one_page(page_1800))), std::vector<std::string>{text::from_code_points(page_1800)});
    const std::u32string page_1801(1801, letter);
    EXPECT_EQ(contents(chunks(one_page(page_1801))),
              (std::vector<std::string>{text::from_code_points(page_1801.substr(0, 1800)),
                                        text::from_code_points(page_1801.substr(1580))}));
  }
}

TEST(Chunks, SkipsAWindowOfOnlyWhiteSpaceAndGoesOn) {
  // 0–1499 letters, 1500–4499 line feeds, then «fine»: the first window ends at the line
  // feed at 1799, the second (1580–3379) is all line feeds, the third reaches «fine».
  const std::u32string page = letters(1500) + std::u32string(3000, U'\n') + U"fine";
  EXPECT_EQ(contents(chunks(one_page(page))), (std::vector<std::string>{span(page, 0, 1499), "fine"}));

  const std::u32string blank(5000, U' ');
  EXPECT_TRUE(chunks(one_page(blank)).empty());
}

TEST(Chunks, TrimsPassagesOfUnicodeWhiteSpace) {
  const auto list = chunks(one_page(U"\u3000\n  testo breve \u00A0\r\n"));
  EXPECT_EQ(contents(list), std::vector<std::string>{"testo breve"});
}

TEST(Chunks, KeepsPagesApartAndCopiesTheirNumbers) {
  const std::u32string first = letters(1000);
  const std::u32string third = letters(1000, U'A');
  const ExtractedDocument pdf{"hash",
                              "pdf",
                              {{1, text::from_code_points(first)}, {2, "   "}, {3, text::from_code_points(third)}},
                              false};
  const auto list = chunks(pdf);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Chunk{1, text::from_code_points(first), std::nullopt}));
  EXPECT_EQ(list[1], (Chunk{3, text::from_code_points(third), std::nullopt}));

  const auto numbered = chunks(one_page(letters(4000), 7));
  ASSERT_EQ(numbered.size(), 3u);
  for (const auto& c : numbered) EXPECT_EQ(c.page, 7u);

  EXPECT_TRUE(chunks(ExtractedDocument{"hash", "txt", {}, false}).empty());
}

TEST(Chunks, FindsTheSectionOfEachPassage) {
  std::u32string long_heading = U"# " + std::u32string(200, U'é');
  const std::pair<std::u32string, std::optional<std::string>> cases[] = {
      {U"Sintesi\n\n## Risultati del 2024\nTesto", "Risultati del 2024"},
      {U"#etichetta", "etichetta"},
      {U"###\nriga\n## Vero titolo", "Vero titolo"},
      {U"testo\n #   \t\n  \t# Rientrato  \naltro", "Rientrato"},
      {U"# Primo\n## Secondo", "Primo"},
      {U"##  ##titolo", "##titolo"},
      {U"# Titolo\r\ncorpo\r\n", "Titolo"},
      {U"#\r\n# Dopo\r\n", "Dopo"},
      {U"nessun titolo\nqui", std::nullopt},
      {U"testo # non all'inizio", std::nullopt},
      {U"###\n##", std::nullopt},
      {long_heading, text::from_code_points(std::u32string(120, U'é'))},
  };
  for (const auto& [page, section] : cases) {
    const auto list = chunks(one_page(page));
    ASSERT_EQ(list.size(), 1u) << text::from_code_points(page);
    EXPECT_EQ(list[0].section, section) << text::from_code_points(page);
  }
}

TEST(Chunks, GivesASectionOnlyToPassagesHoldingAHeading) {
  // The first passage holds the heading; the later ones of the same page do not inherit it.
  const std::u32string page = U"# Foglio: Vendite\n" + letters(4000);
  const auto list = chunks(one_page(page));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].section, "Foglio: Vendite");
  EXPECT_EQ(list[1].section, std::nullopt);
  EXPECT_EQ(list[2].section, std::nullopt);
}

TEST(Chunks, GivesThePagesSectionToPassagesWithoutAHeading) {
  // A part of a document cut at its headings: the first passage holds the heading line, the
  // later ones take the part's section; a heading inside a passage still wins; a section the
  // reader gave with line breaks, padding or invalid bytes becomes one clean line.
  ExtractedDocument document{"hash", "docx", {}, false};
  document.pages.push_back({std::nullopt, "## Contratto\n" + text::from_code_points(letters(4000)), "Contratto"});
  document.pages.push_back(
      {3, text::from_code_points(letters(1000)) + "\n# Allegato\n" + text::from_code_points(letters(500)), "Firme"});
  document.pages.push_back({4, "Prezzi e condizioni", " Titolo\n su  due\r\nrighe "});
  document.pages.push_back({5, "Testo", std::string("Citt\xe0")});
  document.pages.push_back({6, "Altro testo", "  \n "});
  const auto list = chunks(document);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].section, "Contratto");
  EXPECT_EQ(list[1].section, "Contratto");
  EXPECT_EQ(list[2].section, "Contratto");
  EXPECT_EQ(list[3].section, "Allegato");
  EXPECT_EQ(list[3].page, 3u);
  EXPECT_EQ(list[4].section, "Titolo su due righe");
  EXPECT_EQ(list[5].section, "Citt\xef\xbf\xbd");
  EXPECT_EQ(list[6].section, std::nullopt);
}

TEST(Chunks, CutsAPagesSectionToTheSectionLimit) {
  ExtractedDocument document{"hash", "pptx", {}, false};
  document.pages.push_back({1, "Testo della diapositiva", text::from_code_points(letters(300, U'\u00e0'))});
  const auto list = chunks(document);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].section, text::from_code_points(letters(corvia::documents::section_limit, U'\u00e0')));
}

}  // namespace

namespace {

// Pages drawn from a small alphabet that is dense in break characters, white space,
// headings and multi-byte letters, so that every branch of the cut is met often.
TEST(Chunks, KeepItsRulesOnRandomPages) {
  // Leader marks, digits and glyphs of fonts without text are in it too: passages are cut from
  // the readable text, and the rules must hold whatever the cleaning takes out.
  const std::u32string alphabet = U"ab è語😀 \n\r\t.!?#,\u3000\u00A0_…5\x05\uE000\uFFFD";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 6000);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> one_in_three(0, 2);
  std::uniform_int_distribution<std::size_t> run_length(1, 2500);
  for (int round = 0; round < 300; ++round) {
    // Long runs of one character make windows without any break, or of only blanks.
    std::u32string page;
    const std::size_t n = length(random);
    while (page.size() < n) page.append(one_in_three(random) == 0 ? run_length(random) : 1, alphabet[pick(random)]);
    const ExtractedPage extracted{round % 2 == 0 ? std::optional<std::uint64_t>(round) : std::nullopt,
                                  text::from_code_points(page)};
    const auto passages = chunks(ExtractedDocument{"hash", "txt", {extracted}, false});
    const auto broken = corvia::testing::broken_chunk_rule(extracted, passages);
    EXPECT_FALSE(broken.has_value()) << *broken << " (round " << round << ")";
  }
}

}  // namespace
