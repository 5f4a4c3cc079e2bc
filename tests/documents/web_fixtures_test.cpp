// Pages and e-books written by real programs (tests/fixtures/html, tests/fixtures/epub: pandoc,
// LibreOffice, Debian Reference), read through extract() and checked against pandoc's own plain
// text of the same source, word by word: layout (table rules, list markers, line wrapping)
// differs between the two and is not what is compared.

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/extract.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using corvia::documents::ExtractedDocument;
using corvia::documents::ExtractedPage;

namespace {

const fs::path fixtures = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures";

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The runs of letters and digits, lower-cased.
std::vector<std::string> words(std::string_view utf8) {
  std::vector<std::string> out;
  std::string word;
  for (const char32_t cp : corvia::text::to_code_points(corvia::text::lossy_utf8(utf8))) {
    if (u_isalnum(static_cast<UChar32>(cp))) {
      corvia::text::append_code_point(word, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string all_text(const ExtractedDocument& document) {
  std::string out;
  for (const auto& page : document.pages) out += page.text + "\n\n";
  return out;
}

// The words of the reader's text, and where they first part from the expected ones.
void expect_same_words(const std::string& text, const std::string& expected, const std::string& name) {
  const auto got = words(text);
  const auto want = words(expected);
  std::size_t k = 0;
  while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
  if (k == got.size() && k == want.size()) return;
  std::string context;
  for (std::size_t i = k >= 5 ? k - 5 : 0; i < std::min(k + 8, got.size()); ++i) context += got[i] + " ";
  std::string wanted;
  for (std::size_t i = k >= 5 ? k - 5 : 0; i < std::min(k + 8, want.size()); ++i) wanted += want[i] + " ";
  ADD_FAILURE() << name << ": words part at " << k << " of " << got.size() << " (expected " << want.size()
                << ")\n  read:     " << context << "\n  expected: " << wanted;
}

std::vector<std::optional<std::string>> sections(const ExtractedDocument& document) {
  std::vector<std::optional<std::string>> out;
  for (const auto& page : document.pages) out.push_back(page.section);
  return out;
}

TEST(WebFixtures, PagesOfEveryWriterAndCharsetGiveThePandocText) {
  const std::string expected = read_file(fixtures / "html" / "verbale.txt");
  ASSERT_FALSE(expected.empty());
  for (const char* name : {"verbale-pandoc.html", "verbale-libreoffice.html", "verbale-windows-1252.html",
                           "verbale-latin9-undeclared.html"}) {
    const auto document = corvia::documents::extract(fixtures / "html" / name);
    ASSERT_TRUE(document.has_value()) << name << ": " << document.error().message();
    EXPECT_EQ(document->kind, "html");
    std::string text = all_text(*document);
    // pandoc's plain text keeps the footnote's number and drops its link back to the text (the
    // "↩︎" LibreOffice does not write); the words are compared, so that arrow is no word.
    expect_same_words(text, expected, name);
    // The accented letters and the euro sign came through whatever the charset.
    EXPECT_NE(text.find("Città di Castello"), std::string::npos) << name;
    EXPECT_NE(text.find("1.250,00 €"), std::string::npos) << name;
    EXPECT_NE(text.find("Perché rimandare"), std::string::npos) << name;
  }
  // The parts and their sections: the page's title (pandoc repeats it as the first h1 in the
  // page's header), then each heading; every part starts with its heading line.
  const auto pandoc = corvia::documents::extract(fixtures / "html" / "verbale-pandoc.html");
  ASSERT_TRUE(pandoc.has_value());
  using Section = std::optional<std::string>;
  EXPECT_EQ(sections(*pandoc),
            (std::vector<Section>{"Verbale dell’assemblea condominiale", "Convocazione", "Ordine del giorno",
                                  "Discussione", "Bilancio", "Facciata", "Chiusura"}));
  EXPECT_EQ(pandoc->pages[4].text.substr(0, pandoc->pages[4].text.find("\n\n", 15)),
            "#### Bilancio\n\nIl bilancio chiude con un avanzo di 1.250,00 €. Le spese principali sono state:");
  EXPECT_NE(pandoc->pages[4].text.find("Voce | Preventivo | Consuntivo\nPulizia | 3.600,00 | 3.480,00"),
            std::string::npos);
  for (const auto& page : pandoc->pages) {
    EXPECT_EQ(page.page, std::nullopt);
    EXPECT_TRUE(page.text.starts_with("#")) << page.text.substr(0, 40);
  }
}

TEST(WebFixtures, ARealDebianReferencePageGivesThePandocText) {
  const fs::path page = fixtures / "html" / "real" / "debian-reference-apa.it.html";
  const auto document = corvia::documents::extract(page);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  expect_same_words(all_text(*document), read_file(fixtures / "html" / "real" / "debian-reference-apa.it.txt"),
                    "debian-reference-apa.it.html");
  ASSERT_GE(document->pages.size(), 4u);
  EXPECT_EQ(document->pages[1].section, "Appendice A. Appendice");
  EXPECT_EQ(document->pages[2].section, "A.1. Il labirinto Debian");
}

}  // namespace
