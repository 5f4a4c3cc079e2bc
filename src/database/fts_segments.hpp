#pragma once
// The rows of a term read straight from FTS5's own records.
//
// FTS5 stores its index as segments of leaf pages in the %_data table: terms in order,
// each followed by its doclist (row ids, each with the positions of the term in that
// row). Going through FTS5's query machinery costs a few hundred nanoseconds per row;
// decoding the pages here costs a few nanoseconds per row, which is what makes the ranking
// of a question over a million passages fast when its words are frequent.
//
// Only the layout this code knows is read: the legacy structure record, full detail (one
// column or several), the main index. Anything else (a newer structure format, a page that does
// not parse, a page missing from a segment) gives ReadFailure::unreadable, and the caller
// goes through FTS5 instead. Nothing here compares a list with what FTS5 itself reads: a
// list that parses is taken as the index's (the shortcut checks one term a search against
// FTS5's own count, see retrieval_fast.hpp).

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"

namespace corvia::database {

// SQLite's variable-length integer, which FTS5 uses in its records: reads one at `at` and
// moves past it; false when it runs past `end`.
bool read_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value);

struct TermRow {
  std::int64_t rowid;
  std::int32_t count;  // the term's positions in the row (for a prefix: of all its words), each
                       // counted as its column's weight
};

// The entries a reading may still decode. Every entry of every segment counts, delete
// markers and entries that a newer segment replaces included, since that is the work done;
// the reading stops at the first entry beyond it.
struct DecodeBudget {
  std::int64_t left;
};

enum class ReadFailure {
  unreadable,   // a layout not known here: FTS5 has to read it
  over_budget,  // the budget ran out part way; what was decoded is dropped
};

using TermRows = std::expected<std::vector<TermRow>, ReadFailure>;

class FtsSegments {
 public:
  // `structure` is the record with id 10 of `<table>_data`, read in the same transaction.
  static std::optional<FtsSegments> open(sqlite3* db, std::string_view table, const unsigned char* structure,
                                         int bytes);

  // The rows of every token that starts with `prefix` (folded as the index folds), in
  // ascending row id, each with the positions of all those tokens. `budget`, when given, is
  // spent by every entry decoded (and left below zero when it ran out); without one the
  // reading has no limit.
  TermRows rows_with_prefix(std::string_view prefix, DecodeBudget* budget = nullptr);
  // The rows of that one token only.
  TermRows rows_of_token(std::string_view token, DecodeBudget* budget = nullptr);

  std::size_t segment_count() const { return segments_.size(); }

  // bm25's weight of each column (whole numbers from 1), which a position in that column
  // counts for. By default one column of weight 1; a position list naming a column beyond
  // them is a layout not known here.
  void set_column_weights(std::vector<int> weights) { weights_ = std::move(weights); }

  // The smallest and largest row id of the table, when known: the words of a short prefix
  // (hundreds of lists) are then added up in an array over that range instead of merged.
  void set_row_range(std::int64_t low, std::int64_t high) {
    low_ = low;
    high_ = high;
  }

 private:
  struct Segment {
    int id;
    int first_page;
    int last_page;
  };
  using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

  FtsSegments() = default;
  TermRows rows(std::string_view text, bool whole_token, DecodeBudget* budget);
  // Appends to `lists` one list per token of the segment that starts with `key`.
  std::expected<void, ReadFailure> scan_segment(const Segment& segment, const std::string& key, bool whole_token,
                                                DecodeBudget* budget, std::vector<std::vector<TermRow>>& lists,
                                                std::vector<std::string>& tokens);

  std::vector<int> weights_{1};
  std::int64_t low_ = 0;
  std::int64_t high_ = -1;
  std::vector<Segment> segments_;  // newest first: the order in which FTS5 lets entries win
  StatementHandle first_page_;
  StatementHandle pages_;
};

}  // namespace corvia::database
