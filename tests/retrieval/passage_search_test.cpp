// Searching passages as the person types: the first four are the question's passages, the
// rest follow in the ranking's order page by page without repeats, and the snippet marks
// exactly the words the ranking matched, counted in code points.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database/passage_search.hpp"
#include "database/retrieval.hpp"
#include "database/wiki_folder.hpp"
#include "retrieval/random_wiki.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

// A passage as the model sees it: which document, where in it, what it says.
using Passage = std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::string>, std::string>;

Passage passage_of(Connection& db, std::int64_t chunk_id) {
  auto row = db.prepare(
      "SELECT d.original_path, c.page, c.section, c.content FROM chunks c JOIN documents d ON d.id=c.document_id "
      "WHERE c.id=?1");
  EXPECT_TRUE(row);
  row->bind(1, chunk_id);
  EXPECT_TRUE(row->step().value_or(false)) << chunk_id;
  return {row->column_text(0), row->column_optional_int64(1),
          row->column_is_null(2) ? std::nullopt : std::optional<std::string>(row->column_text(2)), row->column_text(3)};
}

// The reference order of an expression, written here apart from the code under test: every
// matching passage by the Italian score (titles 4, sections 2, text 1), ties by chunk id;
// then the four a question gets, at most two of a document, followed by all the others.
std::vector<std::int64_t> reference_items(Connection& db, const std::string& expression) {
  auto statement = db.prepare(
      "SELECT c.id, c.document_id FROM chunks_stem f JOIN chunks c ON c.id=f.rowid "
      "JOIN documents d ON d.id=c.document_id WHERE chunks_stem MATCH ?1 "
      "ORDER BY corvia_rank(chunks_stem, 4, 2, 1), c.id");
  EXPECT_TRUE(statement);
  statement->bind(1, expression);
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  while (statement->step().value_or(false)) order.emplace_back(statement->column_int64(0), statement->column_int64(1));
  std::vector<std::int64_t> items;
  std::map<std::int64_t, int> per_document;
  for (const auto& [id, document] : order) {
    if (items.size() == 4) break;
    if (per_document[document]++ < 2) items.push_back(id);
  }
  const std::set<std::int64_t> four(items.begin(), items.end());
  for (const auto& [id, document] : order) {
    if (!four.contains(id)) items.push_back(id);
  }
  return items;
}

// The query as a question (ends in a space or a mark) or as typing (ends inside a word).
std::string as_typed(std::mt19937_64& random, const std::string& question) {
  switch (random() % 4) {
    case 0: return question + " ";
    case 1: return question + "?";
    default: {
      // Cut inside its last word, as a keystroke would leave it.
      const std::u32string points = text::to_code_points(question);
      std::size_t end = points.size();
      std::size_t start = end;
      while (start > 0 && points[start - 1] != U' ') --start;
      const std::size_t keep = start + 1 + random() % std::max<std::size_t>(end - start, 1);
      return text::from_code_points(std::u32string_view(points).substr(0, std::min(keep, end)));
    }
  }
}

TEST(PassageSearch, FirstFourAreTheQuestionsPassagesAndPagesFollowOneOrder) {
  const std::uint64_t seed = property_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (CORVIA_RETRIEVAL_SEED=" + std::to_string(seed) + " repeats it)");
  std::mt19937_64 random(seed);
  const auto words = vocabulary();
  const Zipf zipf(words.size());
  std::size_t questions = 0, typed = 0, with_more_than_four = 0, shortcut = 0;
  for (int corpus_number = 0; corpus_number < 12; ++corpus_number) {
    if (corpus_number % 3 != 2) {
      ::unsetenv("CORVIA_RETRIEVAL_PAGES");
    } else {
      ::setenv("CORVIA_RETRIEVAL_PAGES", "0", 1);
    }
    Wiki wiki;
    wiki.fill(random_corpus(random, words, zipf), random);
    if (::testing::Test::HasFatalFailure()) return;
    auto db = Connection::open(wiki.database());
    ASSERT_TRUE(db);
    for (int q = 0; q < 40; ++q) {
      const std::string question = random_question(random, words, zipf);
      const std::string query = as_typed(random, question);
      SCOPED_TRACE("corpus " + std::to_string(corpus_number) + ", query «" + query + "»");
      auto terms = search_terms(*db, query);
      ASSERT_TRUE(terms) << terms.error().message();

      // A finished question: the first items are what ask_wiki gives the model, in its order
      // (fewer than four when the cap of two a document leaves fewer; other passages follow).
      const char last = query.back();
      if (last == ' ' || last == '?') {
        const auto asked = retrieve(wiki.root(), query, Ranking::italian);
        ASSERT_TRUE(asked) << asked.error().message();
        const auto first = search_passages(wiki.root(), query, 0, 4);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_GE(first->items.size(), asked->size());
        for (std::size_t i = 0; i < asked->size(); ++i) {
          const Passage expected{(*asked)[i].document_path, (*asked)[i].page, (*asked)[i].section,
                                 (*asked)[i].content};
          EXPECT_EQ(passage_of(*db, first->items[i].chunk_id), expected) << "item " << i;
        }
        ++questions;
      } else {
        ++typed;
      }
      if (terms->expression.empty()) {
        const auto none = search_passages(wiki.root(), query, 0, 20);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->items.empty());
        EXPECT_FALSE(none->has_more);
        continue;
      }

      // The items in the reference order, read in pages of random sizes up to the 60th or so:
      // none twice, none left out, and hasMore exactly while items remain.
      std::vector<std::int64_t> expected = reference_items(*db, terms->expression);
      with_more_than_four += expected.size() > 4 ? 1 : 0;
      std::vector<std::int64_t> paged;
      std::size_t offset = 0;
      constexpr std::size_t kLimits[] = {1, 2, 3, 4, 5, 7, 20, 33};
      for (;;) {
        const std::size_t limit = kLimits[random() % std::size(kLimits)];
        RankingTrace trace;
        const auto page = search_passages(wiki.root(), query, offset, limit, &trace);
        ASSERT_TRUE(page) << page.error().message();
        shortcut += trace.declined.empty() ? 1 : 0;
        for (const auto& hit : page->items) paged.push_back(hit.chunk_id);
        EXPECT_EQ(page->has_more, offset + limit < expected.size()) << "offset " << offset << " limit " << limit;
        if (!page->has_more) break;
        offset += limit;
        if (offset >= 60) {
          expected.resize(offset);
          break;
        }
      }
      ASSERT_EQ(paged, expected) << "expression " << terms->expression;
    }
  }
  ::unsetenv("CORVIA_RETRIEVAL_PAGES");
  // The properties mean something only if both kinds of query and long orders were met, and
  // if the shortcut itself ranked most pages.
  EXPECT_GT(questions, 60u);
  EXPECT_GT(typed, 60u);
  EXPECT_GT(with_more_than_four, 40u);
  EXPECT_GT(shortcut, 0u);
}

// ---- snippets and highlights ----------------------------------------------------------

// The marked words of a snippet, as text.
std::vector<std::string> marked(const Snippet& snippet) {
  const std::u32string points = text::to_code_points(snippet.text);
  std::vector<std::string> out;
  for (const auto& [start, end] : snippet.highlights) {
    EXPECT_LT(start, end);
    EXPECT_LE(end, points.size());
    out.push_back(text::from_code_points(std::u32string_view(points).substr(start, end - start)));
  }
  return out;
}

class Snippets : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "wiki";
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(initialize_wiki(root_ / kIndexDatabaseName));
    db_.emplace(*Connection::open(root_ / kIndexDatabaseName));
    // The index holds these words, so that no query word is read as a typo of another.
    ASSERT_TRUE(db_->exec(
        "INSERT INTO documents(id, name, original_path, hash, kind) VALUES(1, 'a.md', '/a.md', 'h', 'md');"
        "INSERT INTO chunks(id, document_id, content) VALUES(1, 1, 'citta cittadino contratto affitto canone "
        "persona periodo scadenza');"));
  }
  SearchTerms terms(std::string_view query) {
    auto found = search_terms(*db_, query);
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(SearchTerms{});
  }
  TempDir dir_;
  std::filesystem::path root_;
  std::optional<Connection> db_;
};

TEST_F(Snippets, MarksWhatTheRankingMatchedFoldedAndInflected) {
  struct Case {
    std::string query;
    std::string content;
    std::vector<std::string> marked;
  };
  const std::vector<Case> cases = {
      // Case and accents folded as the index folds them, inflections by their stem.
      {"citta ", "La CITTÀ e le città; Città vecchia.", {"CITTÀ", "città", "Città"}},
      {"contratto ", "I contratti e il Contratto, non il contrattuale.", {"contratti", "Contratto"}},
      // The word being typed: every word whose stem starts with what was typed.
      {"citt", "Città e cittadinanza, ma non «incitta».", {"Città", "cittadinanza"}},
      {"canone affi", "Il canone d'affitto e l'affittuario; il canone.", {"canone", "affitto", "affittuario", "canone"}},
      // A stop word being typed finds longer words, never itself (the index has no stop words).
      {"per", "Per la persona e per il periodo.", {"persona", "periodo"}},
      // Two letters being typed are not searched yet; the finished words still are.
      {"canone af", "Il canone d'affitto.", {"canone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query «" + c.query + "»");
    const auto snippet = make_snippet(c.content, terms(c.query));
    EXPECT_EQ(snippet.text, c.content);
    EXPECT_EQ(marked(snippet), c.marked);
  }
}

TEST_F(Snippets, OffsetsCountCodePointsPastAstralCharacters) {
  // Each emoji is one code point (two UTF-16 units, four bytes).
  const std::string content = "\xF0\x9F\x8F\xA0\xF0\x9F\x93\x84 Affitto \xF0\x9F\x98\x80 citt\xC3\xA0";
  const auto snippet = make_snippet(content, terms("affitto citta "));
  ASSERT_EQ(snippet.highlights.size(), 2u);
  EXPECT_EQ(snippet.highlights[0], (std::pair<std::size_t, std::size_t>{3, 10}));
  EXPECT_EQ(snippet.highlights[1], (std::pair<std::size_t, std::size_t>{13, 18}));
  EXPECT_EQ(marked(snippet), (std::vector<std::string>{"Affitto", "citt\xC3\xA0"}));
}

TEST_F(Snippets, LongPassagesAreCutAtWordsAroundTheMatches) {
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "parola" + std::to_string(i) + " ";
  const std::string content = filler + "il canone di affitto scade presto " + filler + "fine";
  const auto snippet = make_snippet(content, terms("canone affitto "));
  const std::u32string points = text::to_code_points(snippet.text);
  EXPECT_LE(points.size(), kSnippetLimit);
  // Cut on both sides, each cut marked, and never inside a word.
  ASSERT_TRUE(snippet.text.starts_with("\xE2\x80\xA6parola")) << snippet.text;
  ASSERT_TRUE(snippet.text.ends_with("\xE2\x80\xA6")) << snippet.text;
  const std::u32string inner = points.substr(1, points.size() - 2);
  EXPECT_NE(content.find(text::from_code_points(inner)), std::string::npos) << snippet.text;
  EXPECT_TRUE(content.find(text::from_code_points(inner) + " ") != std::string::npos) << "cut inside a word";
  EXPECT_EQ(marked(snippet), (std::vector<std::string>{"canone", "affitto"}));

  // A match that the cut would split is left out whole, never marked in part: the window
  // holds the densest run, and the lone match far away is outside it.
  const std::string apart = "canone " + filler + filler + "affitto canone affitto " + filler;
  const auto far = make_snippet(apart, terms("canone affitto "));
  EXPECT_EQ(marked(far), (std::vector<std::string>{"affitto", "canone", "affitto"}));
  for (const auto& [start, end] : far.highlights) {
    const std::u32string text = text::to_code_points(far.text);
    EXPECT_TRUE(start == 0 || text[start - 1] == U' ' || text[start - 1] == U'\u2026');
    EXPECT_TRUE(end == text.size() || text[end] == U' ' || text[end] == U'\u2026');
  }
}

TEST_F(Snippets, NothingToSearchGivesNoItems) {
  for (const std::string query : {"", "   ", "a", "di la che", "co", "?!"}) {
    const auto page = search_passages(root_, query, 0, 20);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->items.empty()) << "«" << query << "»";
    EXPECT_FALSE(page->has_more);
  }
  const auto found = search_passages(root_, "citt", 0, 20);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].document_path, "/a.md");
  EXPECT_EQ(found->items[0].chunk_id, 1);
}

}  // namespace
}  // namespace corvia::database
