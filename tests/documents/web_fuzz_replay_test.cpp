// Replays the corpora of fuzz-html and fuzz-epub (the fixtures as seeds, and whatever the fuzzers
// found) through the properties the fuzzers check, so that a fixed fault stays covered in ordinary
// builds. The web readers' replay lives here rather than in tests/fuzz_replay because building
// its e-books takes libzip, which this program links.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/html/web_fuzz.hpp"

namespace {

template <typename Check>
void replay(std::string_view target, Check check) {
  const auto corpus = std::filesystem::path(CORVIA_SOURCE_DIR) / "fuzz" / target / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (const auto broken = check(input)) ADD_FAILURE() << target << "/" << entry.path().filename().string() << ": " << *broken;
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "empty corpus in " << corpus;
}

TEST(WebFuzzCorpus, PagesKeepTheReadersContract) { replay("html", corvia::fuzz::check_html_invariants); }

TEST(WebFuzzCorpus, BooksKeepTheReadersContract) { replay("epub", corvia::fuzz::check_epub_invariants); }

// The checks must themselves refuse what breaks the contract.
TEST(WebFuzzCorpus, TheChecksRefuseBrokenResults) {
  using corvia::documents::DocumentError;
  using corvia::documents::ExtractedPage;
  using Pages = std::vector<ExtractedPage>;
  EXPECT_EQ(corvia::fuzz::check_reader_result(Pages{{std::nullopt, "## Titolo\n\ntesto", "Titolo"}}), std::nullopt);
  for (const Pages& broken : {Pages{{std::nullopt, "", std::nullopt}}, Pages{{1, "testo", std::nullopt}},
                              Pages{{std::nullopt, "testo\n", std::nullopt}}, Pages{{std::nullopt, "caf\xe9", std::nullopt}},
                              Pages{{std::nullopt, "testo", std::string()}}}) {
    EXPECT_NE(corvia::fuzz::check_reader_result(broken), std::nullopt) << broken[0].text;
  }
  EXPECT_NE(corvia::fuzz::check_reader_result(std::unexpected(DocumentError::no_text())), std::nullopt);
  EXPECT_EQ(corvia::fuzz::check_reader_result(std::unexpected(DocumentError::document_failed("rotto"))), std::nullopt);
}

}  // namespace
