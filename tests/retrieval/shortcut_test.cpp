// The shortcut of search_index against the search statement it replaces: same passages,
// same order, on random wikis and random questions, and the statement whenever the
// shortcut's reasoning does not hold.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/retrieval.hpp"
#include "database/retrieval_fast.hpp"
#include "database/wiki_folder.hpp"
#include "retrieval/random_wiki.hpp"
#include "support/temp_dir.hpp"

namespace corvia::database {
namespace {

using testing::read_file;
using testing::TempDir;

// ---- the property -----------------------------------------------------------------------

TEST(Shortcut, SamePassagesInSameOrderAsTheStatement) {
  const std::uint64_t seed = property_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (CORVIA_RETRIEVAL_SEED=" + std::to_string(seed) + " repeats it)");
  std::mt19937_64 random(seed);
  const auto words = vocabulary();
  const Zipf zipf(words.size());
  std::size_t cases = 0, answered = 0, from_text = 0, decoded = 0, canaries = 0;
  std::map<std::string, std::size_t> declined;
  std::size_t through_fts5 = 0;
  for (int corpus_number = 0; corpus_number < 30; ++corpus_number) {
    // One wiki in three has its terms read through FTS5 rather than from the index's pages.
    const bool pages = corpus_number % 3 != 2;
    if (pages) {
      ::unsetenv("CORVIA_RETRIEVAL_PAGES");
    } else {
      ::setenv("CORVIA_RETRIEVAL_PAGES", "0", 1);
    }
    Wiki wiki;
    wiki.fill(random_corpus(random, words, zipf), random);
    if (::testing::Test::HasFatalFailure()) return;
    for (int q = 0; q < 150; ++q) {
      const std::string expression = fts_query(random_question(random, words, zipf));
      if (expression.empty()) continue;
      RankingTrace trace;
      const auto fast = search_index(wiki.root(), expression, &trace);
      const auto reference = search_index_by_statement(wiki.root(), expression);
      ASSERT_TRUE(fast) << fast.error().message();
      ASSERT_TRUE(reference) << reference.error().message();
      ASSERT_EQ(*fast, *reference) << "corpus " << corpus_number << ", expression " << expression
                                   << "\nshortcut (" << (trace.declined.empty() ? "taken" : trace.declined)
                                   << "):\n" << describe(*fast) << "statement:\n" << describe(*reference);
      ++cases;
      // The statement answers when the canary fires, so the passages alone would hide it:
      // on these indexes the page reader must agree with FTS5.
      EXPECT_FALSE(trace.declined.starts_with("canary")) << "corpus " << corpus_number << ", expression " << expression
                                                         << ": " << trace.canary_term << " " << trace.canary_rows
                                                         << " rows, FTS5 " << trace.canary_fts5_rows;
      canaries += trace.canary_fts5_rows >= 0 ? 1 : 0;
      if (trace.declined.empty()) {
        ++answered;
        from_text += trace.terms_unread > 0 ? 1 : 0;
        decoded += trace.terms_decoded;
        through_fts5 += trace.terms_read - trace.terms_decoded;
      } else {
        ++declined[trace.declined];
      }
    }
  }
  // The comparison means something only if the shortcut itself answered, and if its
  // early stop (counts read from the text) was exercised too.
  std::string reasons;
  for (const auto& [why, n] : declined) reasons += "  " + std::to_string(n) + " " + why + "\n";
  EXPECT_GT(answered, cases / 2) << "declined:\n" << reasons;
  EXPECT_GT(from_text, 0u);
  ::unsetenv("CORVIA_RETRIEVAL_PAGES");
  EXPECT_GT(decoded, 0u);  // terms read from the index's pages
  EXPECT_GT(through_fts5, 0u);  // and through FTS5
  EXPECT_GT(canaries, cases / 2);
}

// The Italian ranking's shortcut on the stemmed index (three columns weighed apart, whole
// stems, the cap of passages per document) against the statement it stands for.
TEST(Shortcut, ItalianRankingSamePassagesAsItsStatement) {
  const std::uint64_t seed = property_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (CORVIA_RETRIEVAL_SEED=" + std::to_string(seed) + " repeats it)");
  std::mt19937_64 random(seed);
  const auto words = vocabulary();
  const Zipf zipf(words.size());
  const RankingRecipe recipes[] = {RankingRecipe{}, RankingRecipe{.per_document = 0},
                                   RankingRecipe{.fields = false, .per_document = 1}};
  std::size_t cases = 0, answered = 0, decoded = 0;
  std::map<std::string, std::size_t> declined;
  for (int corpus_number = 0; corpus_number < 24; ++corpus_number) {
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
    for (int q = 0; q < 120; ++q) {
      const std::string question = random_question(random, words, zipf);
      const RankingRecipe& recipe = recipes[static_cast<std::size_t>(q) % std::size(recipes)];
      RankingTrace trace;
      const auto fast = retrieve(wiki.root(), question, recipe, &trace);
      ASSERT_TRUE(fast) << fast.error().message();
      const auto expression = ranking_expression(*db, question, recipe);
      ASSERT_TRUE(expression);
      if (expression->empty()) {
        EXPECT_TRUE(fast->empty());
        continue;
      }
      const auto reference = run_search(*db, wiki.root(), ranking_statement(recipe), *expression);
      ASSERT_TRUE(reference) << reference.error().message();
      ASSERT_EQ(*fast, *reference) << "corpus " << corpus_number << ", question " << question << ", expression "
                                   << *expression << "\nshortcut (" << (trace.declined.empty() ? "taken" : trace.declined)
                                   << "):\n" << describe(*fast) << "statement:\n" << describe(*reference);
      ++cases;
      EXPECT_FALSE(trace.declined.starts_with("canary")) << *expression;
      EXPECT_EQ(trace.declined.find("differs"), std::string::npos) << *expression;
      if (trace.declined.empty()) {
        ++answered;
        decoded += trace.terms_decoded;
      } else {
        ++declined[trace.declined];
      }
    }
  }
  ::unsetenv("CORVIA_RETRIEVAL_PAGES");
  std::string reasons;
  for (const auto& [why, n] : declined) reasons += "  " + std::to_string(n) + " " + why + "\n";
  EXPECT_GT(answered, cases * 3 / 4) << "declined:\n" << reasons;
  // Nothing here tampers with the index: the weighted counts read from its pages must be the
  // ones the rows' text gives (a difference would hide behind the statement's answer).
  for (const auto& [why, n] : declined) EXPECT_EQ(why.find("differs"), std::string::npos) << n << " " << why;
  EXPECT_GT(decoded, 0u);
}

// ---- the statement whenever the reasoning does not hold --------------------------------

class ShortcutCase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 random(11);
    Corpus corpus;
    for (int i = 0; i < 40; ++i) {
      corpus.passages.push_back("affitto canone rata numero " + std::to_string(i) + (i % 3 == 0 ? " scadenza" : ""));
    }
    corpus.passages.push_back("scadenza scadenza del contratto di affitto");
    corpus.passages.push_back("la scadenza del canone");
    wiki_.fill(corpus, random);
  }
  void expect_same(const std::string& expression, const std::string& label) {
    RankingTrace trace;
    const auto fast = search_index(wiki_.root(), expression, &trace);
    const auto reference = search_index_by_statement(wiki_.root(), expression);
    ASSERT_TRUE(fast) << label << ": " << fast.error().message();
    ASSERT_TRUE(reference) << label;
    EXPECT_EQ(*fast, *reference) << label << "\n" << describe(*fast) << "statement:\n" << describe(*reference);
    last_declined_ = trace.declined;
  }
  Connection open() {
    auto db = Connection::open(wiki_.database());
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  Wiki wiki_;
  std::string last_declined_;
};

TEST_F(ShortcutCase, IndexChangedBetweenSearches) {
  const std::string expression = fts_query("scadenza canone affitto");
  expect_same(expression, "first search");
  EXPECT_EQ(last_declined_, "");
  auto db = open();
  // More rows with the rare term change its row count, hence every score: the counts kept
  // from the first search must not be used.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(db.exec("INSERT INTO chunks(document_id, content) VALUES(1, 'scadenza')"));
  expect_same(expression, "after inserts");
  EXPECT_EQ(last_declined_, "");
  ASSERT_TRUE(db.exec("DELETE FROM chunks WHERE content LIKE '%scadenza%' AND id % 2 = 0"));
  expect_same(expression, "after deletes");
  ASSERT_TRUE(db.exec("UPDATE chunks SET content = content || ' canone canone' WHERE id % 5 = 0"));
  expect_same(expression, "after updates");
}

TEST_F(ShortcutCase, RowsTheJoinsDropAreLeftToTheStatement) {
  auto db = open();
  const std::string expression = fts_query("scadenza contratto");
  // The best row's document disappears behind the cascade's back (and behind the trigger
  // that takes a document's chunks first): the statement skips the row and returns a fifth
  // one instead.
  auto best = search_index_by_statement(wiki_.root(), expression);
  ASSERT_TRUE(best && !best->empty());
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF; DROP TRIGGER documents_chunks_first; DELETE FROM documents WHERE id = (SELECT document_id FROM chunks "
                      "WHERE content = 'scadenza scadenza del contratto di affitto')"));
  expect_same(expression, "document gone");
  EXPECT_NE(last_declined_, "");

  // A chunk removed without its index entry (no trigger): the index still ranks it.
  ASSERT_TRUE(db.exec("DROP TRIGGER chunks_ad; DELETE FROM chunks WHERE content = 'la scadenza del canone'"));
  expect_same(expression, "chunk gone, index entry kept");
  expect_same(fts_query("canone"), "chunk gone, other term");
}

TEST_F(ShortcutCase, TextThatDiffersFromItsIndexEntry) {
  // Changing the text under an external-content index without telling it leaves counts in
  // the index that the text no longer has; the shortcut must notice, not guess.
  auto db = open();
  ASSERT_TRUE(db.exec("DROP TRIGGER chunks_au; UPDATE chunks SET content = 'tutt altro testo senza parole cercate' "
                      "WHERE content LIKE 'affitto canone rata numero 3%'"));
  expect_same(fts_query("numero scadenza affitto"), "changed text");
  // Same length, other words: "testo" is in the new text only, and the index, which the
  // statement reads, has no row for it. The rare "clausola" makes the shortcut score its
  // rows from their text while "affitto", in most rows, is not read.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db.exec("INSERT INTO chunks(document_id, content) VALUES(1, 'clausola penale " + std::to_string(i) + "')"));
  }
  ASSERT_TRUE(db.exec("UPDATE chunks SET content = 'clausola testo testo' WHERE content = 'clausola penale 3'"));
  expect_same(fts_query("clausola testo affitto"), "word only in the changed text");
  expect_same(fts_query("affitto canone rata"), "changed text, frequent terms");
}

TEST(ShortcutDeclines, AnIndexDeclaredOtherwise) {
  TempDir dir;
  const auto root = dir.path();
  auto db = Connection::open(root / kIndexDatabaseName);
  ASSERT_TRUE(db);
  // A prefix index changes which rows a prefix query reads: not the index the shortcut knows.
  ASSERT_TRUE(db->exec(
      "CREATE TABLE documents(id INTEGER PRIMARY KEY, name TEXT NOT NULL, original_path TEXT NOT NULL UNIQUE, "
      "hash TEXT NOT NULL, kind TEXT NOT NULL, imported_at TEXT, modified_at INTEGER);"
      "CREATE TABLE chunks(id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL, page INTEGER, section TEXT, "
      "content TEXT NOT NULL);"
      "CREATE VIRTUAL TABLE chunks_fts USING fts5(content, content='chunks', content_rowid='id', "
      "tokenize='unicode61 remove_diacritics 2', prefix='3');"
      "CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN INSERT INTO chunks_fts(rowid, content) "
      "VALUES (new.id, new.content); END;"
      "INSERT INTO documents VALUES(1, 'a.pdf', '/a.pdf', 'h', 'pdf', NULL, NULL);"
      "INSERT INTO chunks(document_id, content) VALUES(1, 'citt\xC3\xA0 cittadino'), (1, 'la citta'), (1, 'altro');"));
  RankingTrace trace;
  const auto fast = search_index(root, fts_query("Citt\xC3\xA0"), &trace);
  const auto reference = search_index_by_statement(root, fts_query("Citt\xC3\xA0"));
  ASSERT_TRUE(fast && reference);
  EXPECT_EQ(*fast, *reference);
  EXPECT_EQ(fast->size(), 2u);
  EXPECT_EQ(trace.declined, "index declared differently");
}

// ---- the canary ----------------------------------------------------------------------------

// A wiki of 42 passages: "affitto", "canone", "rata" and "numero" in 40 of them, "scadenza"
// in 16, "del" in 2.
void fill_rent_wiki(const std::filesystem::path& database) {
  auto db = Connection::open(database);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("BEGIN; INSERT INTO documents(id, name, original_path, hash, kind) VALUES(1, 'a', '/a', 'h', 'md')"));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(db->exec("INSERT INTO chunks(document_id, content) VALUES(1, 'affitto canone rata numero " +
                         std::to_string(i) + (i % 3 == 0 ? " scadenza" : "") + "')"));
  }
  ASSERT_TRUE(db->exec("INSERT INTO chunks(document_id, content) VALUES(1, 'scadenza scadenza del contratto di affitto'),"
                       "(1, 'la scadenza del canone'); COMMIT"));
}

// The shortcut on its own, in one read transaction as search_index runs it.
std::optional<std::vector<std::int64_t>> rank(const std::filesystem::path& database, const std::string& expression,
                                               RankingTrace& trace, const RankingOptions& options = {}) {
  auto db = Connection::open(database);
  EXPECT_TRUE(db);
  if (!db) return std::nullopt;
  auto transaction = Transaction::begin(*db);
  EXPECT_TRUE(transaction);
  return ranked_chunk_ids(*db, expression, &trace, options);
}

constexpr std::string_view kCanaryFired = "canary: FTS5 counts the rarest term's rows otherwise";

// A list of the rarest term that the page reader got wrong (a fault stands for the reader's
// mistake; FTS5 reads the true index) is caught. When the count came from that same list,
// only the canary can see it; when it was kept from an earlier search the canary agrees
// with it, and the list read is held to it.
TEST(ShortcutCanary, ARarestTermListTheReaderGotWrong) {
  Wiki wiki;
  fill_rent_wiki(wiki.database());
  if (::testing::Test::HasFatalFailure()) return;
  const std::string expression = fts_query("scadenza canone affitto");
  const auto of_scadenza = [](std::function<void(std::vector<TermRow>&)> change) {
    RankingOptions options;
    options.page_list_fault = [change](std::string_view token, std::vector<TermRow>& rows) {
      if (token.starts_with("scadenz")) change(rows);
    };
    return options;
  };
  // Chunk 2 is one of the passages without "scadenza".
  const auto add_chunk_2 = [](std::vector<TermRow>& rows) {
    rows.insert(std::lower_bound(rows.begin(), rows.end(), 2,
                                 [](const TermRow& row, std::int64_t id) { return row.rowid < id; }),
                TermRow{2, 1});
  };
  struct Case {
    const char* name;
    RankingOptions options;
    bool counts_kept_before;  // a search without the fault kept the counts first
    std::string_view declined;
    std::int64_t ranked_with;  // the rarest term's count the shortcut ranked with
  };
  const Case cases[] = {
      {"a row dropped, counted now", of_scadenza([](auto& rows) { rows.pop_back(); }), false, kCanaryFired, 15},
      {"a row added, counted now", of_scadenza(add_chunk_2), false, kCanaryFired, 17},
      {"a row dropped, count kept", of_scadenza([](auto& rows) { rows.pop_back(); }), true, "row count changed", 16},
      {"a row added, count kept", of_scadenza(add_chunk_2), true,
       "row count changed", 16},
      {"no fault", {}, false, "", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_term_counts();
    RankingTrace trace;
    if (c.counts_kept_before) {
      ASSERT_TRUE(rank(wiki.database(), expression, trace));
      ASSERT_EQ(trace.terms_counted, 3u);
    }
    const auto ids = rank(wiki.database(), expression, trace, c.options);
    EXPECT_EQ(trace.declined, c.declined);
    EXPECT_EQ(ids.has_value(), c.declined.empty());
    EXPECT_EQ(trace.canary_term, "scadenza");
    EXPECT_EQ(trace.canary_rows, c.ranked_with);
    EXPECT_EQ(trace.canary_fts5_rows, 16);  // FTS5 reads the index as it is
  }
  // Through search_index the statement answers whatever the shortcut did.
  RankingTrace trace;
  const auto found = search_index(wiki.root(), expression, &trace);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, *search_index_by_statement(wiki.root(), expression));
}

// A short word counted as in at least half of the rows, as a word on its own: the canary
// counts that word through FTS5, up to half of the rows.
TEST(ShortcutCanary, AWordCountedAsInHalfOfTheRows) {
  Wiki wiki;
  fill_rent_wiki(wiki.database());
  if (::testing::Test::HasFatalFailure()) return;
  forget_term_counts();
  // "rata" is in 40 of the 42 rows; FTS5 stops counting at 21.
  RankingTrace trace;
  ASSERT_TRUE(rank(wiki.database(), fts_query("rata"), trace));
  EXPECT_EQ(trace.declined, "");
  EXPECT_EQ(trace.canary_rows, -1);
  EXPECT_EQ(trace.canary_fts5_rows, 21);
  // "del" is in 2 rows; a reader that sees it in 30 makes it a word of half of the rows.
  RankingOptions options;
  options.page_list_fault = [](std::string_view token, std::vector<TermRow>& rows) {
    if (token != "del") return;
    for (std::int64_t id = 1000; rows.size() < 30; ++id) rows.push_back({id, 1});
  };
  EXPECT_FALSE(rank(wiki.database(), fts_query("del"), trace, options));
  EXPECT_EQ(trace.declined, kCanaryFired);
  EXPECT_EQ(trace.canary_rows, -1);
  EXPECT_EQ(trace.canary_fts5_rows, 2);
  // What the faulty reader counted was not kept: the next search counts again.
  ASSERT_TRUE(rank(wiki.database(), fts_query("del"), trace));
  EXPECT_EQ(trace.declined, "");
  EXPECT_EQ(trace.terms_counted, 1u);
  EXPECT_EQ(trace.canary_rows, 2);
}

// ---- the work budget -------------------------------------------------------------------------

// Decoding stops at the first entry past the budget, while counting as while reading, and
// the search gives up.
TEST(ShortcutBudget, DecodingStopsAtTheFirstEntryPastIt) {
  Wiki wiki;
  fill_rent_wiki(wiki.database());
  if (::testing::Test::HasFatalFailure()) return;
  const std::string expression = fts_query("affitto");  // 41 rows
  RankingOptions tight;
  tight.decode_budget = 10;
  RankingTrace trace;
  forget_term_counts();
  EXPECT_FALSE(rank(wiki.database(), expression, trace, tight));
  EXPECT_EQ(trace.declined, "too many entries to decode");
  EXPECT_EQ(trace.rows_decoded, 11u);  // not the 41 rows of the term
  EXPECT_EQ(trace.terms_counted, 0u);
  // With the count kept, a term whose count is past what is left is not read at all.
  ASSERT_TRUE(rank(wiki.database(), expression, trace));
  EXPECT_EQ(trace.rows_decoded, 41u);
  EXPECT_FALSE(rank(wiki.database(), expression, trace, tight));
  EXPECT_EQ(trace.declined, "too many entries to decode");
  EXPECT_EQ(trace.rows_decoded, 0u);
  // Exactly enough.
  RankingOptions enough;
  enough.decode_budget = 41;
  forget_term_counts();
  EXPECT_TRUE(rank(wiki.database(), expression, trace, enough));
  EXPECT_EQ(trace.declined, "");
}

// ---- term counts kept between searches -------------------------------------------------------

// Twenty passages of three words, written in one transaction, with ids 1 to 20.
void write_passages(const std::filesystem::path& database, const std::vector<std::string>& passages) {
  ASSERT_TRUE(initialize_wiki(database).has_value());
  auto db = Connection::open(database);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("BEGIN; INSERT INTO documents(id, name, original_path, hash, kind) VALUES(1, 'a', '/a', 'h', 'md')"));
  for (const auto& passage : passages) {
    ASSERT_TRUE(db->exec("INSERT INTO chunks(document_id, content) VALUES(1, '" + passage + "')"));
  }
  ASSERT_TRUE(db->exec("COMMIT"));
}

// The records the kept counts were keyed by before wikis had an identity: the index's
// totals and its segment list.
std::string totals_and_segments(const std::filesystem::path& database) {
  auto db = Connection::open(database);
  EXPECT_TRUE(db);
  auto records = db->prepare("SELECT group_concat(hex(block), '/') FROM chunks_fts_data WHERE id IN (1, 10)");
  EXPECT_TRUE(records && records->step().value_or(false));
  return records ? records->column_text(0) : "";
}

ino_t inode_of(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0);
  return status.st_ino;
}

// A wiki deleted by hand and made again at the same path, whose file got the old one's inode
// number (file systems hand freed numbers out again) and whose index has the old one's
// totals and segment list byte for byte: what was kept for the old wiki must not be used.
TEST(ShortcutKeptCounts, AWikiMadeAgainAtTheSamePathIsCountedAfresh) {
  TempDir dir;
  const auto old_root = dir.path() / "wiki";
  std::filesystem::create_directories(old_root);
  const auto old_database = old_root / kIndexDatabaseName;
  // "alfa" is in four passages of both wikis; "beta" is in twelve of the old one (at least
  // half: an idf of a millionth) and in two of the new one, where its passages are the best.
  std::vector<std::string> old_passages, new_passages;
  for (int i = 0; i < 20; ++i) {
    old_passages.push_back(i < 4 ? "alfa riga uno" : i < 16 ? "beta riga due" : "gamma riga tre");
    new_passages.push_back(i < 4 ? "alfa riga uno" : i < 6 ? "beta riga due" : "gamma riga tre");
  }
  write_passages(old_database, old_passages);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string expression = fts_query("alfa beta");
  forget_term_counts();
  RankingTrace trace;
  ASSERT_TRUE(search_index(old_root, expression, &trace));
  ASSERT_EQ(trace.declined, "");
  ASSERT_EQ(trace.terms_counted, 2u);

  // The new wiki, made elsewhere and written over the old file in place, which keeps its
  // inode, as a new file given the freed number would.
  const auto new_database = dir.path() / "made-again.sqlite3";
  write_passages(new_database, new_passages);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(totals_and_segments(new_database), totals_and_segments(old_database));
  const ino_t inode = inode_of(old_database);
  for (const char* leftover : {"-wal", "-shm"}) std::filesystem::remove(old_database.string() + leftover);
  {
    std::ofstream out(old_database, std::ios::binary | std::ios::trunc);
    out << read_file(new_database);
  }
  ASSERT_EQ(inode_of(old_database), inode);

  const auto found = search_index(old_root, expression, &trace);
  const auto reference = search_index_by_statement(old_root, expression);
  ASSERT_TRUE(found && reference);
  EXPECT_EQ(*found, *reference) << "shortcut:\n" << describe(*found) << "statement:\n" << describe(*reference);
  EXPECT_EQ(reference->front().content, "beta riga due");
  EXPECT_EQ(trace.declined, "");
  EXPECT_EQ(trace.terms_counted, 2u);  // nothing from the old wiki's counts
}

// A wiki made before identities keeps no counts, until its schema is completed again (as
// listing the wikis does), which draws it one.
TEST(ShortcutKeptCounts, AWikiWithoutIdentityKeepsNone) {
  Wiki wiki;
  fill_rent_wiki(wiki.database());
  if (::testing::Test::HasFatalFailure()) return;
  {
    auto db = Connection::open(wiki.database());
    ASSERT_TRUE(db && db->exec("DROP TABLE wiki_identity"));
  }
  const std::string expression = fts_query("scadenza canone");
  forget_term_counts();
  RankingTrace trace;
  for (int search = 0; search < 2; ++search) {
    ASSERT_TRUE(search_index(wiki.root(), expression, &trace));
    EXPECT_EQ(trace.declined, "");
    EXPECT_FALSE(trace.counts_kept);
    EXPECT_EQ(trace.terms_counted, 2u) << "search " << search;
  }
  ASSERT_TRUE(initialize_wiki(wiki.database()).has_value());
  for (const std::size_t counted : {2u, 0u}) {
    ASSERT_TRUE(search_index(wiki.root(), expression, &trace));
    EXPECT_TRUE(trace.counts_kept);
    EXPECT_EQ(trace.terms_counted, counted);
  }
}

// Equal scores come in ascending chunk id, whatever the order of insertion, and a fifth
// equal row is left out: the rule of the statement's ORDER BY … LIMIT.
TEST(ShortcutTies, EqualScoresByAscendingId) {
  Wiki wiki;
  auto db = Connection::open(wiki.database());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("INSERT INTO documents(id, name, original_path, hash, kind) VALUES(1, 'a', '/a', 'h', 'md')"));
  for (const int id : {9, 3, 12, 5, 7, 1}) {
    ASSERT_TRUE(db->exec("INSERT INTO chunks(id, document_id, content) VALUES(" + std::to_string(id) +
                         ", 1, 'rata del canone " + std::to_string(id % 2 ? 1 : 2) + "')"));
  }
  ASSERT_TRUE(db->exec("INSERT INTO chunks(id, document_id, content) VALUES(20, 1, 'altro'), (21, 1, 'altro ancora')"));
  RankingTrace trace;
  const auto fast = search_index(wiki.root(), fts_query("canone rata"), &trace);
  ASSERT_TRUE(fast);
  std::vector<std::string> notes;
  for (const auto& c : *fast) notes.push_back(c.content);
  // Ids 1, 3, 5, 7 and 9 hold "1", id 12 holds "2": all six score the same.
  EXPECT_EQ(notes, std::vector<std::string>(4, "rata del canone 1"));
  EXPECT_EQ(trace.declined, "");
  const auto ids = ranked_chunk_ids(*db, fts_query("canone rata"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::vector<std::int64_t>(ids->begin(), ids->begin() + 4), (std::vector<std::int64_t>{1, 3, 5, 7}));
  EXPECT_EQ(*fast, *search_index_by_statement(wiki.root(), fts_query("canone rata")));
}

}  // namespace
}  // namespace corvia::database
