// The rows of a term read straight from the index's pages against what FTS5 itself gives:
// the same rows (its MATCH) with the same counts (its fts5vocab instance table), on wikis
// whose index has many segments, delete markers, rows indexed again, small pages (doclists
// and position lists cut over pages) and a merge left half done.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/fts_segments.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"

namespace corvia::database {
namespace {

using testing::TempDir;

const std::vector<std::string>& words() {
  static const std::vector<std::string> all = {
      "a",        "al",        "alla",     "alle",      "affitto",  "affittare", "canone",   "canoni",
      "citta",    "città",     "cittadino", "del",      "dell",     "della",     "delle",    "delta",
      "per",      "perche",    "perché",   "pero",      "rata",     "rate",      "scadenza", "scadenze",
      "tra",      "tratta",    "trattato", "zeta",      "ζωή",      "東京",      "2120",     "21"};
  return all;
}

std::string random_text(std::mt19937_64& random, int length) {
  // Skewed towards the first words so that some terms are in most rows, some in few.
  std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
  std::string text;
  for (int i = 0; i < length; ++i) {
    const std::size_t w = std::min(pick(random), pick(random));
    text += (text.empty() ? "" : " ") + words()[w];
  }
  return text;
}

struct Shape {
  const char* name;
  int page_size;      // FTS5's pgsz; 0 leaves the default
  int transactions;   // each writes a segment of its own
  bool edit;          // deletes and updates after the inserts
  bool half_merged;   // a merge stopped after a few pages
  int long_rows;      // rows of a few thousand tokens: position lists over several pages
};

class Index {
 public:
  explicit Index(const Shape& shape, std::uint64_t seed) {
    path_ = dir_.path() / "wiki.sqlite3";
    EXPECT_TRUE(initialize_wiki(path_).has_value());
    auto db = Connection::open(path_);
    EXPECT_TRUE(db);
    db_.emplace(std::move(*db));
    std::mt19937_64 random(seed);
    if (shape.page_size) {
      EXPECT_TRUE(db_->exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('pgsz', " +
                            std::to_string(shape.page_size) + ")"));
    }
    EXPECT_TRUE(db_->exec("INSERT INTO documents(id, name, original_path, hash, kind) VALUES(1, 'd', '/d', 'h', 'txt')"));
    std::int64_t id = 1;
    std::uniform_int_distribution<int> gap(1, 3), length(1, 30);
    for (int t = 0; t < shape.transactions; ++t) {
      EXPECT_TRUE(db_->exec("BEGIN"));
      for (int r = 0; r < 60; ++r) {
        id += gap(random);
        const bool very_long = r < shape.long_rows;
        insert(id, random_text(random, very_long ? 3000 : length(random)));
      }
      EXPECT_TRUE(db_->exec("COMMIT"));
    }
    if (shape.edit) {
      EXPECT_TRUE(db_->exec("DELETE FROM chunks WHERE id % 7 = 0"));
      auto update = db_->prepare("UPDATE chunks SET content = ?1 WHERE id = ?2");
      EXPECT_TRUE(update);
      for (std::int64_t row = 1; row <= id; row += 5) {
        update->reset();
        update->bind(1, random_text(random, length(random))).bind(2, row);
        EXPECT_TRUE(update->run());
      }
      // A row deleted and written again in one transaction: one entry with both the delete
      // flag and positions.
      EXPECT_TRUE(db_->exec("BEGIN; DELETE FROM chunks WHERE id = (SELECT min(id) FROM chunks); COMMIT"));
      EXPECT_TRUE(db_->exec("BEGIN"));
      std::int64_t row = 0;
      std::string text;
      {
        auto last = db_->prepare("SELECT id, content FROM chunks ORDER BY id DESC LIMIT 1");
        EXPECT_TRUE(last && last->step().value_or(false));
        if (last) {
          row = last->column_int64(0);
          text = last->column_text(1);
        }
      }
      EXPECT_TRUE(db_->exec("DELETE FROM chunks WHERE id = " + std::to_string(row)));
      insert(row, text + " della della della");
      EXPECT_TRUE(db_->exec("COMMIT"));
    }
    if (shape.half_merged) EXPECT_TRUE(db_->exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('merge', 3)"));
  }

  void insert(std::int64_t id, const std::string& text) {
    auto statement = db_->prepare("INSERT INTO chunks(id, document_id, content) VALUES(?1, 1, ?2)");
    ASSERT_TRUE(statement);
    statement->bind(1, id).bind(2, std::string_view(text));
    ASSERT_TRUE(statement->run());
  }

  Connection& db() { return *db_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::optional<Connection> db_;
};

// What FTS5 says: the rows MATCH gives for "prefix"*, each with its positions of every
// token starting with the prefix as fts5vocab lists them.
std::vector<TermRow> rows_by_fts5(Connection& db, const std::string& prefix) {
  std::map<std::int64_t, std::int32_t> positions;
  auto vocab = db.prepare(
      "SELECT doc, count(*) FROM temp.chunks_vocab WHERE term >= ?1 AND substr(term, 1, length(?1)) = ?1 GROUP BY doc");
  EXPECT_TRUE(vocab);
  vocab->bind(1, std::string_view(prefix));
  while (vocab->step().value_or(false)) positions[vocab->column_int64(0)] = static_cast<std::int32_t>(vocab->column_int64(1));
  std::vector<TermRow> rows;
  auto match = db.prepare("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rowid");
  EXPECT_TRUE(match);
  match->bind(1, "\"" + prefix + "\"*");
  while (match->step().value_or(false)) {
    const auto rowid = match->column_int64(0);
    rows.push_back({rowid, positions.count(rowid) ? positions[rowid] : -1});
  }
  return rows;
}

std::string describe(const std::vector<TermRow>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size() && i < 12; ++i) {
    out += std::to_string(rows[i].rowid) + ":" + std::to_string(rows[i].count) + " ";
  }
  return out + "(" + std::to_string(rows.size()) + " rows)";
}

TEST(FtsSegments, SameRowsAndCountsAsFts5) {
  const Shape shapes[] = {
      {"one segment", 0, 1, false, false, 0},
      {"many segments", 0, 12, false, false, 0},
      {"deletes and updates", 0, 8, true, false, 0},
      {"small pages", 64, 6, true, false, 0},
      {"tiny pages, long rows", 32, 5, true, false, 3},
      {"merge stopped half way", 48, 16, true, true, 1},
  };
  const std::vector<std::string> prefixes = {"a",    "al",   "alla", "affitt", "citta", "del", "dell", "della",
                                             "delt", "per",  "perche", "tra",  "tratt", "zeta", "ζ",   "東",
                                             "21",   "2120", "assente", "zz"};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      Index index(shape, seed);
      if (::testing::Test::HasFailure()) return;
      auto& db = index.db();
      ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE temp.chunks_vocab USING fts5vocab(main, chunks_fts, instance)"));
      ASSERT_TRUE(db.exec("BEGIN"));
      std::string structure;
      {
        auto record = db.prepare("SELECT block FROM chunks_fts_data WHERE id = 10");
        ASSERT_TRUE(record && record->step().value_or(false));
        structure = std::string(record->column_view(0));
      }
      auto segments = FtsSegments::open(db.handle(), "chunks_fts", reinterpret_cast<const unsigned char*>(structure.data()),
                                        static_cast<int>(structure.size()));
      ASSERT_TRUE(segments.has_value());
      if (shape.transactions > 1) EXPECT_GT(segments->segment_count(), 1u);
      // With the table's range of row ids known, the words of a prefix are added up in an
      // array (seed 2 gives a range that misses the last rows, which are merged instead).
      if (seed >= 2) {
        auto ends = db.prepare("SELECT min(id), max(id) FROM chunks");
        ASSERT_TRUE(ends && ends->step().value_or(false));
        segments->set_row_range(ends->column_int64(0), ends->column_int64(1) - (seed == 2 ? 40 : 0));
      }
      for (const auto& prefix : prefixes) {
        const auto decoded = segments->rows_with_prefix(prefix);
        ASSERT_TRUE(decoded.has_value()) << prefix;
        const auto expected = rows_by_fts5(db, prefix);
        EXPECT_EQ(decoded->size(), expected.size()) << "seed " << seed << ", prefix " << prefix;
        bool same = decoded->size() == expected.size();
        for (std::size_t i = 0; same && i < expected.size(); ++i) {
          same = (*decoded)[i].rowid == expected[i].rowid && (*decoded)[i].count == expected[i].count;
        }
        EXPECT_TRUE(same) << "seed " << seed << ", prefix " << prefix << "\n  pages: " << describe(*decoded)
                          << "\n  FTS5:  " << describe(expected);
      }
      ASSERT_TRUE(db.exec("COMMIT"));
    }
  }
}

// A reading spends one of its budget per entry decoded, delete markers and entries that a
// newer segment replaces included, and stops at the first entry past it rather than after
// the whole list.
TEST(FtsSegments, ABudgetStopsTheReadingAtTheFirstEntryPastIt) {
  const Shape shapes[] = {
      {"one segment", 0, 1, false, false, 0},
      {"deletes and updates over small pages", 64, 6, true, false, 0},
  };
  const auto same = [](const std::vector<TermRow>& a, const std::vector<TermRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].rowid != b[i].rowid || a[i].count != b[i].count) return false;
    }
    return true;
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Index index(shape, 5);
    if (::testing::Test::HasFailure()) return;
    auto& db = index.db();
    ASSERT_TRUE(db.exec("BEGIN"));
    std::string structure;
    {
      auto record = db.prepare("SELECT block FROM chunks_fts_data WHERE id = 10");
      ASSERT_TRUE(record && record->step().value_or(false));
      structure = std::string(record->column_view(0));
    }
    auto segments = FtsSegments::open(db.handle(), "chunks_fts", reinterpret_cast<const unsigned char*>(structure.data()),
                                      static_cast<int>(structure.size()));
    ASSERT_TRUE(segments.has_value());
    for (const std::string prefix : {"a", "del", "tratta"}) {
      for (const bool whole : {false, true}) {
        SCOPED_TRACE(prefix + (whole ? " (the token)" : " (a prefix)"));
        const auto read = [&](DecodeBudget& budget) {
          return whole ? segments->rows_of_token(prefix, &budget) : segments->rows_with_prefix(prefix, &budget);
        };
        constexpr std::int64_t kPlenty = 1 << 30;
        DecodeBudget plenty{kPlenty};
        const auto all = read(plenty);
        ASSERT_TRUE(all.has_value());
        ASSERT_FALSE(all->empty());
        const std::int64_t spent = kPlenty - plenty.left;
        EXPECT_GE(spent, static_cast<std::int64_t>(all->size()));
        if (shape.edit && prefix == "a") EXPECT_GT(spent, static_cast<std::int64_t>(all->size()));

        DecodeBudget exact{spent};
        const auto again = read(exact);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(same(*again, *all));
        EXPECT_EQ(exact.left, 0);

        DecodeBudget short_by_one{spent - 1};
        const auto cut = read(short_by_one);
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error(), ReadFailure::over_budget);
        EXPECT_EQ(short_by_one.left, -1);  // stopped at the entry past the budget
      }
    }
    ASSERT_TRUE(db.exec("COMMIT"));
  }
}

TEST(FtsSegments, RecordsOfAnotherShapeAreNotRead) {
  TempDir dir;
  ASSERT_TRUE(initialize_wiki(dir.path() / "wiki.sqlite3").has_value());
  auto db = Connection::open(dir.path() / "wiki.sqlite3");
  ASSERT_TRUE(db);
  const std::vector<std::pair<const char*, std::string>> records = {
      {"empty", std::string()},
      {"cookie only", std::string("\0\0\0\0", 4)},
      {"newer format", std::string("\0\0\0\0\xFF\0\0\x01\x01\x01\x00", 11)},
      {"more segments than listed", std::string("\0\0\0\0\x01\x02\x00\x00\x01\x05\x01\x01", 12)},
      {"segment id 0", std::string("\0\0\0\0\x01\x01\x00\x00\x01\x00\x01\x01", 12)},
      {"bytes left over", std::string("\0\0\0\0\x01\x01\x00\x00\x01\x05\x01\x01\x07", 13)},
      {"a varint cut short", std::string("\0\0\0\0\x01\x01\x00\x00\x01\x85", 10)},
  };
  for (const auto& [name, bytes] : records) {
    EXPECT_FALSE(FtsSegments::open(db->handle(), "chunks_fts", reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()))
                     .has_value())
        << name;
  }
  // The well-formed record of one segment of one page is read.
  const std::string good("\0\0\0\0\x01\x01\x00\x00\x01\x05\x01\x01", 12);
  EXPECT_TRUE(FtsSegments::open(db->handle(), "chunks_fts", reinterpret_cast<const unsigned char*>(good.data()),
                                static_cast<int>(good.size()))
                  .has_value());
}

}  // namespace
}  // namespace corvia::database
