#include "database/fts_segments.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <utility>

// The layout read here, as FTS5 writes it (fts5_index.c):
//
// Structure record: a 4-byte cookie, then varints: levels, segments, write counter; per
// level: segments being merged, segments, then per segment (oldest first) its id, first
// and last leaf page. A record whose cookie is followed by FF 00 00 01 is the newer
// format (for contentless-delete tables), not read here.
//
// Leaf page (row id = segment << 37 | page): two big-endian 16-bit numbers, the offset of
// the first row id on the page when it comes before the first term (else 0) and the end
// of the leaf data; then the data; then, up to the end of the record, the offsets of the
// terms that start on the page as varints (the first absolute, then differences).
//
// Data: a term is "varint kept bytes of the previous term, varint new bytes, the bytes",
// except the first term of a page, which has no kept count. The main index stores terms
// behind a '0' byte. A term is followed by its doclist: the first row id, then for each row
// a varint of (position list bytes × 2 + delete flag) and the position list, and the next
// row id as a difference. The first row id on a page is written whole. A doclist and a
// position list go on over the next pages, from their offset 4, where a page ends: pages
// are cut between varints only. Positions are varints of (difference + 2), from column 0;
// a varint 1 announces another column, whose number is the varint that follows (and the
// positions after it start again from 0). A one-column table never has one.
//
// Where a row id is in several segments for the same term, the newest segment's entry is
// the row's; an entry with no positions (a delete marker) means the row does not hold the
// term. Segments are newest at level 0, and within a level the last one listed.

namespace corvia::database {
namespace {

constexpr int kSegmentShift = 37;  // page: 31 bits, doclist-index height: 5, doclist-index flag: 1

std::int64_t page_rowid(int segment, int page) { return (static_cast<std::int64_t>(segment) << kSegmentShift) + page; }

struct Page {
  std::vector<unsigned char> bytes;
  int number = 0;
  int leaf_end = 0;   // end of the leaf data, start of the term offsets
  int rowid_at = 0;   // the first row id on the page when it precedes the first term, else 0
  std::vector<int> terms;  // offsets of the terms that start on the page
};

// Pages of one segment, in order, through one range statement.
class PageReader {
 public:
  PageReader(sqlite3_stmt* statement, int segment, int first, int last)
      : statement_(statement), segment_(segment), next_(first), last_(last) {
    sqlite3_reset(statement_);
    sqlite3_bind_int64(statement_, 1, page_rowid(segment, first));
    sqlite3_bind_int64(statement_, 2, page_rowid(segment, last));
  }
  ~PageReader() { sqlite3_reset(statement_); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  enum class Result { page, end, broken };

  Result next(Page& page) {
    if (next_ > last_) return Result::end;
    if (sqlite3_step(statement_) != SQLITE_ROW) return Result::broken;
    if (sqlite3_column_int64(statement_, 0) != page_rowid(segment_, next_)) return Result::broken;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, 1));
    const int size = sqlite3_column_bytes(statement_, 1);
    if (!blob || size < 4) return Result::broken;
    page.bytes.assign(blob, blob + size);
    page.number = next_++;
    page.rowid_at = (blob[0] << 8) | blob[1];
    page.leaf_end = (blob[2] << 8) | blob[3];
    if (page.leaf_end < 4 || page.leaf_end > size) return Result::broken;
    page.terms.clear();
    const unsigned char* at = page.bytes.data() + page.leaf_end;
    const unsigned char* end = page.bytes.data() + size;
    std::uint64_t offset = 0;
    while (at < end) {
      std::uint64_t step = 0;
      if (!read_varint(at, end, step)) return Result::broken;
      offset += step;
      if (offset < 4 || offset >= static_cast<std::uint64_t>(page.leaf_end)) return Result::broken;
      if (!page.terms.empty() && offset <= static_cast<std::uint64_t>(page.terms.back())) return Result::broken;
      page.terms.push_back(static_cast<int>(offset));
    }
    if (page.rowid_at != 0 && (page.rowid_at < 4 || page.rowid_at >= page.leaf_end)) return Result::broken;
    if (page.rowid_at != 0 && !page.terms.empty() && page.rowid_at >= page.terms.front()) return Result::broken;
    return Result::page;
  }

 private:
  sqlite3_stmt* statement_;
  int segment_;
  int next_;
  int last_;
};

// Where the walk through a segment stands: a page, an offset in it, and the index of the
// next term offset at or after that offset.
struct Cursor {
  Page page;
  int offset = 0;
  std::size_t term = 0;
};

// Reads the term that starts at the cursor's term offset into `term` (which holds the
// previous term of the page, for the kept bytes).
bool read_term(Cursor& cursor, std::string& term) {
  const Page& page = cursor.page;
  const unsigned char* at = page.bytes.data() + page.terms[cursor.term];
  const unsigned char* end = page.bytes.data() + page.leaf_end;
  std::uint64_t kept = 0;
  if (cursor.term > 0 && !read_varint(at, end, kept)) return false;
  std::uint64_t added = 0;
  if (!read_varint(at, end, added)) return false;
  if (kept > term.size() || added == 0 || added > static_cast<std::uint64_t>(end - at)) return false;
  term.resize(static_cast<std::size_t>(kept));
  term.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(added));
  cursor.offset = static_cast<int>(at + added - page.bytes.data());
  ++cursor.term;
  return true;
}

enum class Step { next_term, segment_end, broken, over_budget };

// Decodes the doclist that starts at the cursor (right after its term) into `rows`, and
// leaves the cursor on the next term's offset, or says the segment ended. Each entry spends
// one of `budget` (when given) as soon as its row id is read.
Step read_doclist(Cursor& cursor, PageReader& pages, DecodeBudget* budget, const std::vector<int>& weights,
                  std::vector<TermRow>& rows) {
  Page& page = cursor.page;
  const auto next_page = [&]() -> PageReader::Result {
    const auto result = pages.next(page);
    cursor.term = 0;
    return result;
  };
  std::int64_t rowid = 0;
  bool first = true;
  bool rowid_on_page = false;  // a row id was read on the current page
  for (;;) {
    // The next row id, or the end of the doclist.
    std::uint64_t value = 0;
    bool whole = first;
    if (cursor.offset < page.leaf_end) {
      const int next_term = cursor.term < page.terms.size() ? page.terms[cursor.term] : INT_MAX;
      if (cursor.offset == next_term) return first ? Step::broken : Step::next_term;
      if (cursor.offset > next_term) return Step::broken;
      if (!first && !rowid_on_page) {
        // Entered this page in the middle of a position list: the row id that follows is
        // the page's first, written whole where the header says.
        if (cursor.offset != page.rowid_at) return Step::broken;
        whole = true;
      }
    } else {
      const auto result = next_page();
      if (result == PageReader::Result::broken) return Step::broken;
      if (result == PageReader::Result::end) return first ? Step::broken : Step::segment_end;
      rowid_on_page = false;
      // Between two entries: the page starts with a row id or with the next term.
      if (page.rowid_at != 0) {
        if (page.rowid_at != 4) return Step::broken;
        cursor.offset = page.rowid_at;
        whole = true;
      } else if (!page.terms.empty()) {
        if (first || page.terms.front() != 4) return Step::broken;
        cursor.offset = page.terms.front();
        return Step::next_term;
      } else {
        cursor.offset = page.leaf_end;  // nothing of this doclist here
        continue;
      }
    }
    {
      const unsigned char* at = page.bytes.data() + cursor.offset;
      if (!read_varint(at, page.bytes.data() + page.leaf_end, value)) return Step::broken;
      cursor.offset = static_cast<int>(at - page.bytes.data());
    }
    const std::int64_t previous = rowid;
    // In unsigned arithmetic: a damaged page must not overflow, only fail the order check.
    rowid = static_cast<std::int64_t>(whole ? value : static_cast<std::uint64_t>(rowid) + value);
    if (!first && rowid <= previous) return Step::broken;
    if (budget && --budget->left < 0) return Step::over_budget;
    first = false;
    rowid_on_page = true;

    // Its position list's size, which may be the first thing on the next page.
    if (cursor.offset >= page.leaf_end) {
      if (next_page() != PageReader::Result::page) return Step::broken;
      rowid_on_page = false;
      cursor.offset = 4;
    }
    std::uint64_t size = 0;
    {
      const unsigned char* at = page.bytes.data() + cursor.offset;
      if (!read_varint(at, page.bytes.data() + page.leaf_end, size)) return Step::broken;
      cursor.offset = static_cast<int>(at - page.bytes.data());
    }
    std::uint64_t left = size >> 1;
    // Count the positions: one varint each, worth its column's weight. A varint 1 where a
    // position would start announces another column, whose number is the varint after it.
    std::int32_t count = 0;
    bool at_start = true;
    int run = 0;
    std::int32_t weight = weights.front();
    bool column_next = false;
    std::uint64_t column = 0;
    while (left > 0) {
      if (cursor.offset >= page.leaf_end) {
        if (!at_start || next_page() != PageReader::Result::page) return Step::broken;
        rowid_on_page = false;
        cursor.offset = 4;
      }
      const std::uint64_t room = static_cast<std::uint64_t>(page.leaf_end - cursor.offset);
      const int take = static_cast<int>(std::min(left, room));
      const unsigned char* at = page.bytes.data() + cursor.offset;
      for (int i = 0; i < take; ++i) {
        const unsigned char byte = at[i];
        if (column_next) {
          column = (column << 7) | (byte & 0x7f);
          at_start = (byte & 0x80) == 0;
          run = at_start ? 0 : run + 1;
          if (run > 5) return Step::broken;
          if (at_start) {
            if (column == 0 || column >= weights.size()) return Step::broken;
            weight = weights[static_cast<std::size_t>(column)];
            column_next = false;
          }
          continue;
        }
        if (at_start && byte < 2) {
          if (byte == 0 || weights.size() == 1) return Step::broken;  // not a position
          column_next = true;
          column = 0;
          continue;
        }
        at_start = (byte & 0x80) == 0;
        run = at_start ? 0 : run + 1;
        if (run > 5) return Step::broken;
        count += at_start ? weight : 0;
      }
      cursor.offset += take;
      left -= static_cast<std::uint64_t>(take);
    }
    if (!at_start || column_next) return Step::broken;
    rows.push_back({rowid, count});
  }
}

// Merges sorted lists two by two (neighbours, so that the first of each pair stays the one
// listed first) until one is left; `equal` makes the entry of a row found in both.
template <typename Equal>
std::vector<TermRow> merge_pairwise(std::vector<std::vector<TermRow>> lists, Equal equal) {
  while (lists.size() > 1) {
    std::vector<std::vector<TermRow>> merged;
    for (std::size_t i = 0; i + 1 < lists.size(); i += 2) {
      const auto& first = lists[i];
      const auto& second = lists[i + 1];
      std::vector<TermRow> out;
      out.reserve(first.size() + second.size());
      std::size_t a = 0, b = 0;
      while (a < first.size() && b < second.size()) {
        if (first[a].rowid < second[b].rowid) {
          out.push_back(first[a++]);
        } else if (second[b].rowid < first[a].rowid) {
          out.push_back(second[b++]);
        } else {
          out.push_back(equal(first[a++], second[b++]));
        }
      }
      out.insert(out.end(), first.begin() + static_cast<std::ptrdiff_t>(a), first.end());
      out.insert(out.end(), second.begin() + static_cast<std::ptrdiff_t>(b), second.end());
      merged.push_back(std::move(out));
    }
    if (lists.size() % 2 == 1) merged.push_back(std::move(lists.back()));
    lists = std::move(merged);
  }
  if (lists.empty()) return {};
  return std::move(lists.front());
}

// Lists of the same token, newest first: on equal row ids the newer entry stays, and rows
// whose newest entry has no positions (delete markers) go.
std::vector<TermRow> merge_newest(std::vector<std::vector<TermRow>> lists) {
  auto rows = merge_pairwise(std::move(lists), [](const TermRow& newer, const TermRow&) { return newer; });
  std::erase_if(rows, [](const TermRow& row) { return row.count == 0; });
  return rows;
}

// Lists of different tokens: a row's counts add up.
std::vector<TermRow> merge_sum(std::vector<std::vector<TermRow>> lists) {
  return merge_pairwise(std::move(lists),
                        [](const TermRow& a, const TermRow& b) { return TermRow{a.rowid, a.count + b.count}; });
}

}  // namespace

bool read_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= end) return false;
    const unsigned char byte = *at++;
    if (i == 8) {
      value = (value << 8) | byte;
      return true;
    }
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

std::optional<FtsSegments> FtsSegments::open(sqlite3* db, std::string_view table, const unsigned char* structure,
                                             int bytes) {
  if (!structure || bytes < 4) return std::nullopt;
  if (bytes >= 8 && std::memcmp(structure + 4, "\xFF\x00\x00\x01", 4) == 0) return std::nullopt;
  const unsigned char* at = structure + 4;
  const unsigned char* end = structure + bytes;
  std::uint64_t levels = 0, total = 0, writes = 0;
  if (!read_varint(at, end, levels) || !read_varint(at, end, total) || !read_varint(at, end, writes)) {
    return std::nullopt;
  }
  if (levels > 64 || total > 65536) return std::nullopt;
  FtsSegments segments;
  std::uint64_t seen = 0;
  for (std::uint64_t level = 0; level < levels; ++level) {
    std::uint64_t merging = 0, count = 0;
    if (!read_varint(at, end, merging) || !read_varint(at, end, count) || count > total) return std::nullopt;
    std::vector<Segment> in_level;
    for (std::uint64_t s = 0; s < count; ++s) {
      std::uint64_t id = 0, first = 0, last = 0;
      if (!read_varint(at, end, id) || !read_varint(at, end, first) || !read_varint(at, end, last)) {
        return std::nullopt;
      }
      if (id == 0 || id > 65535 || last > 0x7fffffff || first > last + 1) return std::nullopt;
      in_level.push_back({static_cast<int>(id), static_cast<int>(first), static_cast<int>(last)});
    }
    seen += count;
    for (auto it = in_level.rbegin(); it != in_level.rend(); ++it) {
      if (it->first_page != 0 && it->first_page <= it->last_page) segments.segments_.push_back(*it);
    }
  }
  if (seen != total || at != end) return std::nullopt;

  const std::string name(table);
  const std::string first_sql = "SELECT pgno FROM \"" + name + "_idx\" WHERE segid=?1 AND term<=?2 ORDER BY term DESC LIMIT 1";
  const std::string pages_sql = "SELECT id, block FROM \"" + name + "_data\" WHERE id BETWEEN ?1 AND ?2";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, first_sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  segments.first_page_.reset(raw);
  raw = nullptr;
  if (sqlite3_prepare_v2(db, pages_sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  segments.pages_.reset(raw);
  return segments;
}

std::expected<void, ReadFailure> FtsSegments::scan_segment(const Segment& segment, const std::string& key,
                                                           bool whole_token, DecodeBudget* budget,
                                                           std::vector<std::vector<TermRow>>& lists,
                                                           std::vector<std::string>& tokens) {
  const auto unreadable = std::unexpected(ReadFailure::unreadable);
  // The leaf page that may hold the key, as FTS5 finds it.
  int start = segment.first_page;
  sqlite3_stmt* lookup = first_page_.get();
  sqlite3_reset(lookup);
  sqlite3_bind_int(lookup, 1, segment.id);
  sqlite3_bind_blob(lookup, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(lookup);
  if (rc == SQLITE_ROW) {
    start = std::max(start, static_cast<int>(sqlite3_column_int64(lookup, 0) >> 1));
  } else if (rc != SQLITE_DONE) {
    sqlite3_reset(lookup);
    return unreadable;
  }
  sqlite3_reset(lookup);
  if (start > segment.last_page) return {};

  PageReader pages(pages_.get(), segment.id, start, segment.last_page);
  Cursor cursor;
  std::string term;
  for (;;) {
    // The next term that starts on this page or a later one.
    while (cursor.term >= cursor.page.terms.size()) {
      const auto result = pages.next(cursor.page);
      if (result == PageReader::Result::end) return {};
      if (result == PageReader::Result::broken) return unreadable;
      cursor.term = 0;
    }
    if (!read_term(cursor, term)) return unreadable;
    if (term < key) continue;  // its doclist is skipped: the next term has its own offset
    if (term.compare(0, key.size(), key) != 0) return {};  // past every term with the prefix
    if (whole_token && term.size() != key.size()) return {};  // past the token itself
    std::vector<TermRow> rows;
    const Step step = read_doclist(cursor, pages, budget, weights_, rows);
    if (step == Step::broken) return unreadable;
    if (step == Step::over_budget) return std::unexpected(ReadFailure::over_budget);
    lists.push_back(std::move(rows));
    tokens.push_back(term);
    if (step == Step::segment_end) return {};
  }
}

TermRows FtsSegments::rows_with_prefix(std::string_view prefix, DecodeBudget* budget) {
  return rows(prefix, false, budget);
}

TermRows FtsSegments::rows_of_token(std::string_view token, DecodeBudget* budget) { return rows(token, true, budget); }

TermRows FtsSegments::rows(std::string_view prefix, bool whole_token, DecodeBudget* budget) {
  std::string key;
  key.reserve(prefix.size() + 1);
  key += '0';  // the main index's terms
  key.append(prefix);
  // Per token, its lists from each segment, newest first.
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<std::vector<std::vector<TermRow>>> by_token;
  for (const auto& segment : segments_) {
    std::vector<std::vector<TermRow>> lists;
    std::vector<std::string> tokens;
    if (auto scanned = scan_segment(segment, key, whole_token, budget, lists, tokens); !scanned) {
      return std::unexpected(scanned.error());
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto [it, added] = index_of.try_emplace(tokens[i], by_token.size());
      if (added) by_token.emplace_back();
      by_token[it->second].push_back(std::move(lists[i]));
    }
  }
  std::vector<std::vector<TermRow>> per_token;
  per_token.reserve(by_token.size());
  std::size_t entries = 0;
  for (auto& lists : by_token) {
    per_token.push_back(merge_newest(std::move(lists)));
    entries += per_token.back().size();
  }
  const std::uint64_t range =
      high_ >= low_ ? static_cast<std::uint64_t>(high_) - static_cast<std::uint64_t>(low_) + 1 : 0;
  if (per_token.size() <= 2 || range == 0 || range > (1ull << 26) || entries * 4 < range) {
    return merge_sum(std::move(per_token));
  }
  // Many lists: counts added up in an array over the row ids, read back in order.
  std::vector<std::int32_t> dense(static_cast<std::size_t>(range), 0);
  std::vector<TermRow> outside;
  for (const auto& list : per_token) {
    for (const auto& row : list) {
      const std::uint64_t at = static_cast<std::uint64_t>(row.rowid) - static_cast<std::uint64_t>(low_);
      if (at < range) {
        dense[static_cast<std::size_t>(at)] += row.count;
      } else {
        outside.push_back(row);
      }
    }
  }
  std::vector<TermRow> inside;
  inside.reserve(entries);
  for (std::size_t at = 0; at < dense.size(); ++at) {
    if (dense[at] != 0) inside.push_back({low_ + static_cast<std::int64_t>(at), dense[at]});
  }
  if (outside.empty()) return inside;
  // Rows beyond the range (the table changed since it was measured): merged as before.
  std::sort(outside.begin(), outside.end(), [](const TermRow& a, const TermRow& b) { return a.rowid < b.rowid; });
  std::vector<TermRow> summed;
  for (const auto& row : outside) {
    if (!summed.empty() && summed.back().rowid == row.rowid) {
      summed.back().count += row.count;
    } else {
      summed.push_back(row);
    }
  }
  std::vector<std::vector<TermRow>> both;
  both.push_back(std::move(inside));
  both.push_back(std::move(summed));
  return merge_sum(std::move(both));
}

}  // namespace corvia::database
