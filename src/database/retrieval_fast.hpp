#pragma once
// The best chunks of a match expression without visiting every matching row (for the
// classic index and for the stemmed one, whose three columns bm25 weighs apart).
//
// The search statement scores every row that matches any term with FTS5's bm25 and keeps
// the four best. On a large wiki most of that work goes to frequent terms, which can move
// a score only a little: a term's contribution is below idf × (k1 + 1), and a term found in
// half of the rows has an idf of 1e-6. So the terms are taken rarest first, the rows of
// each one are collected with their counts, and the collection stops as soon as the terms
// not yet read cannot lift a row that was not seen above the fourth best score found so
// far (the rule search engines call MaxScore). The few rows still in contention are then
// scored exactly as bm25 scores them: the same row count, average length and per-term row
// counts, the same formula and the same order of additions, so the doubles are the same.
// Equal scores keep the order in which the statement meets the rows, ascending row id.
// A term's rows and counts are read from the index's own pages (fts_segments.hpp) where
// their layout is the known one, else through FTS5's query interface.
//
// What is checked, and nothing more:
// - The expression's shape, the index's declaration, that every term is one token.
// - The canary: the rarest term's rows are counted once more through FTS5's own query
//   interface, which reads the same records as the page reader but does not share its code,
//   and that count must be the one the shortcut ranks with (on a difference the counts kept
//   for the wiki go too, as they came from the same reader). One term a search, the cheapest
//   to count: the lists of the other terms are taken from the pages as they parse, unchecked
//   by FTS5. Within a search, a term's count and its rows come from one decoded list, so
//   holding the one to the other checks nothing about the reader.
// - A term read in a later search, with its count kept from an earlier one, must have as
//   many rows as that count (at least half of the rows for a term counted as such).
// - Every row scored from its text agrees with the index: its length, and its counts of the
//   terms already read; the terms read later must agree with the counts its text gave.
// - Term counts are kept between searches under the wiki's identity (a random id its schema
//   draws once, see wiki_folder.cpp), its file, and the index's totals and segment list; a
//   wiki without an identity keeps none.
// - A term read through FTS5 sees the row and token totals of the records the shortcut read.
// - Work: decoding from the pages stops at the first entry past a budget for the search
//   (counting included), and a term whose rows would pass another budget, of rows read, is
//   not read; rows scored from their text stop at a budget of their own.
// Whenever one of those fails, the answer is "no shortcut" and the caller runs the
// statement itself, which stays the reference.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/fts_segments.hpp"
#include "database/sqlite.hpp"

namespace corvia::database {

// What one ranking did, for the benchmark and the tests.
struct RankingTrace {
  std::string declined;            // why there is no shortcut; empty when there is one
  std::size_t terms_read = 0;      // terms whose rows were collected
  std::size_t terms_decoded = 0;   // of those, read from the index's pages rather than through FTS5
  std::size_t terms_counted = 0;   // terms whose row count was not kept from an earlier search
  std::size_t rows_read = 0;       // rows collected over all read terms
  std::size_t rows_decoded = 0;    // entries decoded from the index's pages, counting included
  std::size_t terms_unread = 0;    // terms with rows whose counts came from the chunks' text
  std::size_t candidates = 0;      // rows scored exactly
  bool counts_kept = false;        // the wiki has an identity, so term counts are kept for it
  // The canary: the rarest term, the count the shortcut ranks with (-1: at least half of the
  // rows) and FTS5's own count (-1 when it did not run: no term with rows, or the count was
  // FTS5's already). For a term in at least half of the rows FTS5 counts the word alone, up
  // to half of the rows.
  std::string canary_term;
  std::int64_t canary_rows = -1;
  std::int64_t canary_fts5_rows = -1;
  double counting_ms = 0;          // getting the row counts of terms not counted before
  double canary_ms = 0;            // FTS5's count of the rarest term
  double collecting_ms = 0;        // reading the rows of the rarest terms
  double scoring_ms = 0;           // scoring the rows still in contention
};

// What the application leaves as it is and a test may change.
struct RankingOptions {
  // Entries decoded from the index's pages in one search, counting included; the shortcut
  // gives up at the first entry past them. By default six per row of the index, at least
  // 1.5 million (see retrieval_fast.cpp).
  std::optional<std::int64_t> decode_budget;
  // Stands for a fault of the page reader: called on every list read from the index's pages
  // (the token, its rows) before the shortcut uses it.
  std::function<void(std::string_view token, std::vector<TermRow>& rows)> page_list_fault;
};

// The index a ranking reads and how bm25 weighs its columns.
struct IndexShape {
  std::string_view table;                           // the FTS5 table
  std::string_view declaration;                     // its statement as sqlite_master keeps it
  std::string_view tokenizer;                       // its tokenizer …
  std::vector<std::string_view> tokenizer_arguments;  // … and that tokenizer's arguments
  bool prefix_terms = true;                         // every term is written "word"*; else terms are whole
                                                    // tokens, "word", and any may be a prefix, "word"*
  std::vector<int> weights;                         // bm25's weight of each column, whole numbers from 1
  std::string_view text_query;                      // a chunk id's text of each column, in the columns' order
  bool coordination = false;                        // scores are coordinated_bm25's (italian_score.hpp), not bm25's
  double k1 = 1.2;                                  // bm25's constants, which the bounds of scores use too
  double b = 0.75;
};

// chunks_fts: the passage's text, prefix terms.
[[nodiscard]] const IndexShape& classic_index();

// The chunk ids the search statement returns for the expression (a list of quoted prefix
// terms joined by " OR ", as fts_query writes it), best first: at least the first four of
// them in the statement's order, and every row that could tie with them. The caller must
// check that each of the first four still has its chunk and document; nothing here
// checks the joins. Runs on the caller's connection and in its transaction (the caller
// should hold one read transaction so that every query sees the same index). nullopt
// means the shortcut could not prove its answer; `trace` then says why.
[[nodiscard]] std::optional<std::vector<std::int64_t>> ranked_chunk_ids(Connection& connection,
                                                                        std::string_view match_expression,
                                                                        RankingTrace* trace = nullptr,
                                                                        const RankingOptions& options = {});

// Forgets every term count kept between searches (they are kept per wiki and per state of
// its index, so this is only needed to measure a cold start).
void forget_term_counts();

// The same for any index of that kind: the first `wanted` rows of its statement (bm25 with
// the index's column weights, ties in ascending row id) and every row that could tie with
// them; fewer only when fewer rows match, and then all of them. Whole-token terms are
// written "word" and must each be one token of the index's tokenizer; on such an index a
// term written "word"* stands for every token that starts with the one its tokenizer makes
// of the word as a prefix (as FTS5 reads it).
[[nodiscard]] std::optional<std::vector<std::int64_t>> ranked_chunk_ids(Connection& connection,
                                                                        const IndexShape& index, std::size_t wanted,
                                                                        std::string_view match_expression,
                                                                        RankingTrace* trace = nullptr,
                                                                        const RankingOptions& options = {});

}  // namespace corvia::database
