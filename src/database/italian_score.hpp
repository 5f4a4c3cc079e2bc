#pragma once
// The Italian ranking's score of a row: bm25 as FTS5's own bm25() computes it (column
// weights added per instance, the row's tokens over all its columns, the average row of the
// index; its own k1, below), times the share of the question's terms the row holds. A question is mostly a few
// ordinary words and one or two that say what it is about; bm25 alone lets one rare word
// that happens to be in a page («metto», «tolgo») outweigh a page that holds all the others,
// and the share puts the pages that answer more of the question first.
//
// The statement ranks with the FTS5 function corvia_rank(table, weights…) and the shortcut
// with coordinated_bm25: both call the same code, so their doubles are the same.

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace corvia::database {

inline constexpr std::string_view kRankFunction = "corvia_rank";
// bm25's constants for this score. k1 is higher than bm25()'s 1.2: a word said several times
// in a passage, or in its title, counts for more before it saturates (on the quality
// benchmark's questions k1 = 2 put the answering page among the four for 3 more questions
// of 135 than 1.2, and among the first for 4 more; 3 and 5 did no better).
inline constexpr double kItalianK1 = 2.0;
inline constexpr double kItalianB = 0.75;

// The score of a row (higher is better; corvia_rank returns it negated, as bm25() does, so
// that rows sort ascending). `idf` and `counts` hold one entry per phrase of the expression:
// its idf, as bm25 computes it from the rows that hold the phrase, and its weighted count in
// the row. The bm25 terms are added in phrase order, skipping phrases the row lacks.
[[nodiscard]] double coordinated_bm25(std::span<const double> idf, std::span<const std::int32_t> counts,
                                      double row_tokens, double average_tokens);

// Registers corvia_rank with FTS5 on a connection; SQLITE_OK or the error code.
int register_rank_function(sqlite3* db);

}  // namespace corvia::database
