#pragma once
// The best chunks of a match expression without visiting every matching row.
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
// Whenever one step of that reasoning cannot be checked (an expression of another shape,
// a table declared differently, a term that is not one token, an index whose counts do not
// agree with the text in `chunks`, too much work), the answer is "no shortcut" and the
// caller runs the statement itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"

namespace corvia::database {

// What one ranking did, for the benchmark and the tests.
struct RankingTrace {
  std::string declined;            // why there is no shortcut; empty when there is one
  std::size_t terms_read = 0;      // terms whose rows were collected
  std::size_t terms_decoded = 0;   // of those, read from the index's pages rather than through FTS5
  std::size_t terms_counted = 0;   // terms whose row count was not yet known
  std::size_t rows_read = 0;       // rows collected over all read terms
  std::size_t terms_unread = 0;    // terms with rows whose counts came from the chunks' text
  std::size_t candidates = 0;      // rows scored exactly
  double counting_ms = 0;          // getting the row counts of terms not counted before
  double collecting_ms = 0;        // reading the rows of the rarest terms
  double scoring_ms = 0;           // scoring the rows still in contention
};

// The chunk ids the search statement returns for the expression (a list of quoted prefix
// terms joined by " OR ", as fts_query writes it), best first: at least the first four of
// them in the statement's order, and every row that could tie with them. The caller must
// check that each of the first four still has its chunk and document; nothing here
// checks the joins. Runs on the caller's connection and in its transaction (the caller
// should hold one read transaction so that every query sees the same index). nullopt
// means the shortcut could not prove its answer; `trace` then says why.
[[nodiscard]] std::optional<std::vector<std::int64_t>> ranked_chunk_ids(Connection& connection,
                                                                        std::string_view match_expression,
                                                                        RankingTrace* trace = nullptr);

// Forgets every term count kept between searches (they are kept per database file and
// per state of its index, so this is only needed to measure a cold start).
void forget_term_counts();

}  // namespace corvia::database
