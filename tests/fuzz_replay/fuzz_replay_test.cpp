// Replays the corpus of every fuzz target (hand-made seeds and the inputs the fuzzers found)
// through the same properties the fuzzers check, so that a fixed fault or a regression of a
// parser stays covered in ordinary builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "../../fuzz/chat_records/chat_record_invariants.hpp"
#include "../../fuzz/chunking/chunking_invariants.hpp"
#include "../../fuzz/fts_pages/fts_pages_invariants.hpp"
#include "../../fuzz/fts_query/fts_query_invariants.hpp"
#include "../../fuzz/lm_replies/lm_reply_invariants.hpp"

namespace {

using Check = std::function<std::optional<std::string>(std::string_view)>;

// Reads each regular file under fuzz/<target>/corpus in full as bytes and hands it to check; any
// returned text is reported as a failure naming that file, and other entries are skipped.
void replay_corpus(std::string_view target, const Check& check) {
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
  // A missing or emptied corpus fails here rather than passing by checking nothing.
  EXPECT_GT(replayed, 0) << "empty corpus in " << corpus;
}

TEST(FuzzCorpus, ChatRecordsKeepTheirRoundTrips) { replay_corpus("chat_records", corvia::fuzz::check_chat_record_invariants); }

TEST(FuzzCorpus, LmRepliesAreReadByTheirRules) { replay_corpus("lm_replies", corvia::fuzz::check_lm_reply_invariants); }

TEST(FuzzCorpus, FtsQueriesAreValidExpressions) { replay_corpus("fts_query", corvia::fuzz::check_fts_query_invariants); }

TEST(FuzzCorpus, IndexPagesGiveWellFormedListsOrNone) {
  std::size_t rows = 0;
  // The check adds the rows it reads to the shared count through the pointer, across every input
  // of the corpus.
  replay_corpus("fts_pages", [&](std::string_view input) { return corvia::fuzz::check_fts_pages_invariants(input, &rows); });
  EXPECT_GT(rows, 0u) << "the seeds, pages of real indexes, must be read";
}

TEST(FuzzCorpus, ChunksKeepTheChunkingRules) { replay_corpus("chunking", corvia::fuzz::check_chunking_invariants); }

// The expression checks are what would catch a broken fts_query, so they must themselves refuse.
TEST(FuzzCorpus, ExpressionChecksRefuseMalformedExpressions) {
  using corvia::fuzz::expression_words;
  // The accepted form, as these cases show: quoted words from the text, each followed by *, joined
  // by OR in the text's order; an empty expression is also accepted.
  const std::string_view text = "alpha beta gamma delta";
  const auto good = expression_words(R"("alpha"* OR "gamma"*)", text);
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->size(), 2u);
  EXPECT_TRUE(expression_words("", text).has_value());

  // Thirteen OR-joined terms; cutting the last " OR " leaves twelve, which must pass, while all
  // thirteen must be refused, so the limit lies between the two.
  std::string thirteen;
  std::string thirteen_text;
  for (int i = 0; i < 13; ++i) {
    thirteen += (i ? " OR " : "") + std::string("\"word\"*");
    thirteen_text += "word ";
  }
  // Each breaks one rule of the good form: no star, no quotes, a partial or absent word, two words
  // in one quote, AND, reversed order, a trailing OR, or a cut UTF-8 sequence.
  for (const std::string& bad : {std::string(R"("alpha")"), std::string(R"(alpha*)"), std::string(R"("al"*)"),
                                 std::string(R"("al"pha"*)"), std::string(R"("alpha beta"*)"),
                                 std::string(R"("alpha"* AND "beta"*)"), std::string(R"("gamma"* OR "alpha"*)"),
                                 std::string(R"("omega"*)"), std::string(R"("alpha"* OR )"),
                                 std::string("\"alph\xC3\"*")}) {
    EXPECT_FALSE(expression_words(bad, text).has_value()) << bad;
  }
  EXPECT_TRUE(expression_words(thirteen.substr(0, thirteen.rfind(" OR ")), thirteen_text).has_value());
  EXPECT_FALSE(expression_words(thirteen, thirteen_text).has_value());

  // The shared table's own matching must accept the good expression and refuse an unclosed quote
  // and a bare AND.
  auto& table = corvia::fuzz::FtsTable::shared();
  EXPECT_EQ(table.match_error(R"("alpha"* OR "gamma"*)"), std::nullopt);
  EXPECT_NE(table.match_error(R"("alpha)"), std::nullopt);
  EXPECT_NE(table.match_error("AND"), std::nullopt);
}

}  // namespace
