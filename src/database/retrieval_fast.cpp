#include "database/retrieval_fast.hpp"

#include "database/fts_segments.hpp"
#include "database/italian_score.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <utility>

// This file talks to FTS5's extension interface (its tokenizer and an auxiliary function),
// which the Connection and Statement wrappers do not cover; it uses the raw handles the
// wrappers expose and owns what it creates through unique_ptr, like sqlite.cpp does.

namespace corvia::database {
namespace {


// FTS5 keeps its row and token totals in record 1 and the list of its segments, rewritten
// on every change to the index, in record 10 of the %_data table.
constexpr std::int64_t kAveragesRecord = 1;
constexpr std::int64_t kStructureRecord = 10;


// Work limits: beyond them the shortcut gives up and the statement answers.
constexpr std::size_t kMaxPhrases = 64;
// Rows read over all terms (met, bounded, kept in the tables of rows met).
constexpr std::int64_t kRowBudget = 1'500'000;
// Entries decoded from the pages in one search, counting included, per row of the index. The
// lists decoded while counting are held for the reading, so this bounds memory too (16 bytes
// a row). Counting is what needs the room: a short prefix gathers the lists of hundreds of
// words, and a count that cannot be made is not kept, so every later search with that term
// gives up again and costs the statement's seconds. On the benchmark's wiki of 1,000,000
// passages the most a question decoded was 2.3 million entries with the counts kept between
// questions and 4.5 million with none kept (a budget of 1.5 million, the rows-read budget,
// sent 6% and 29% of the questions to the statement); decoding is never slower than the
// statement, which goes through the same lists. Per row of the index, so that the share of
// questions past it does not grow with the wiki.
constexpr std::int64_t kDecodedPerRow = 6;
constexpr std::size_t kCandidateBudget = 30'000;
// Scoring a row from its text (10-20 us) costs about as much as reading this many rows of a
// term from the index's pages (30-50 ns each, bookkeeping included).
constexpr std::int64_t kTextCostInRows = 300;
// Up to this many rows in contention are scored rather than read another term for; a term
// with more rows than this is read only when the proof needs it.
constexpr std::int64_t kCheapTextRows = 200;
constexpr std::int64_t kExtraReadRows = 300'000;
// The rows of a term with at most this many are read with their lengths.
constexpr std::int64_t kSizedRows = 10'000;
// FTS5 cuts longer tokens when it indexes them; a text holding one is left to the statement.
constexpr int kMaxTokenBytes = 32768;

// Rows scored after each term read, to raise the fourth best score.
constexpr std::size_t kProbeRows = 8;
// A term of at most this many bytes is first looked up as a whole word (see the counts).
constexpr std::size_t kShortPrefixBytes = 5;
// The row count of a term known to be in at least half of the rows.
constexpr std::int64_t kAtLeastHalf = -1;

constexpr const char* kCollectorType = "corvia_collector";
constexpr const char* kCollectFunction = "corvia_collect";

using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

StatementHandle prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return StatementHandle(raw);
}

// One term of an expression: its word as written, and whether it is a prefix ("word"*).
struct Term {
  std::string_view word;
  bool prefix = false;
};

// The terms of an expression written as "word"* (or "word" for whole tokens) joined by
// " OR ", as fts_query and ranking_expression write it. An index of prefix terms takes only
// prefixes; an index of whole tokens takes both, so that a search as you type can write the
// word still being typed as a prefix beside the whole words before it.
std::optional<std::vector<Term>> parse_terms(std::string_view expression, bool prefix_only) {
  std::vector<Term> words;
  std::size_t i = 0;
  if (expression.empty()) return std::nullopt;
  for (;;) {
    if (i >= expression.size() || expression[i] != '"') return std::nullopt;
    const std::size_t close = expression.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    const bool prefix = close + 1 < expression.size() && expression[close + 1] == '*';
    if (prefix_only && !prefix) return std::nullopt;
    words.push_back(Term{expression.substr(i + 1, close - i - 1), prefix});
    i = close + (prefix ? 2 : 1);
    if (i == expression.size()) break;
    if (expression.compare(i, 4, " OR ") != 0) return std::nullopt;
    i += 4;
  }
  if (words.size() > kMaxPhrases) return std::nullopt;
  return words;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  auto statement = prepare(db, "SELECT fts5(?1)");
  if (!statement) return nullptr;
  sqlite3_bind_pointer(statement.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return nullptr;
  return api;
}

// The tokenizer the index uses, made through FTS5 so that text is cut and folded exactly
// as the index cut and folded it.
class Tokenizer {
 public:
  static std::optional<Tokenizer> create(fts5_api* api, const IndexShape& index) {
    void* context = nullptr;
    fts5_tokenizer methods{};
    if (api->xFindTokenizer(api, std::string(index.tokenizer).c_str(), &context, &methods) != SQLITE_OK ||
        !methods.xCreate) {
      return std::nullopt;
    }
    std::vector<std::string> words;
    for (const auto word : index.tokenizer_arguments) words.emplace_back(word);
    std::vector<const char*> arguments;
    for (const auto& word : words) arguments.push_back(word.c_str());
    Fts5Tokenizer* made = nullptr;
    if (methods.xCreate(context, arguments.data(), static_cast<int>(arguments.size()), &made) != SQLITE_OK || !made) {
      return std::nullopt;
    }
    return Tokenizer(methods, made);
  }

  // Calls take(token, colocated) for every token; false when the tokenizer fails.
  template <typename Take>
  bool tokenize(std::string_view text, int flags, Take&& take) const {
    auto trampoline = [](void* context, int token_flags, const char* token, int bytes, int, int) -> int {
      (*static_cast<Take*>(context))(std::string_view(token, static_cast<std::size_t>(bytes)),
                                     (token_flags & FTS5_TOKEN_COLOCATED) != 0);
      return SQLITE_OK;
    };
    return methods_.xTokenize(tokenizer_.get(), static_cast<void*>(&take), flags, text.data(),
                              static_cast<int>(text.size()), trampoline) == SQLITE_OK;
  }

 private:
  struct Deleter {
    void (*destroy)(Fts5Tokenizer*);
    void operator()(Fts5Tokenizer* tokenizer) const noexcept { destroy(tokenizer); }
  };
  Tokenizer(const fts5_tokenizer& methods, Fts5Tokenizer* made)
      : methods_(methods), tokenizer_(made, Deleter{methods.xDelete}) {}
  fts5_tokenizer methods_;
  std::unique_ptr<Fts5Tokenizer, Deleter> tokenizer_;
};

// ---- rows of one term, through an auxiliary function -----------------------------------

struct CollectedRow {
  std::int64_t rowid;
  int count;  // instances of the term in the row, as bm25 counts them
  int size;   // tokens in the row as bm25 reads them, or -1 when not asked for
};

struct Collector {
  bool with_size = false;
  const std::vector<int>* weights = nullptr;  // bm25's column weights
  std::vector<CollectedRow> rows;
  sqlite3_int64 row_total = -1;
  sqlite3_int64 token_total = -1;
};

// Called by FTS5 for every row of the term's phrase.
int collect_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user_data) {
  auto* collector = static_cast<Collector*>(user_data);
  // The instances of the one phrase, walked in its position list (cheaper than xInstCount,
  // which builds a table of every phrase's instances first; the number is the same).
  int instances = 0;
  int size = -1;
  Fts5PhraseIter iter{};
  int column = 0;
  int offset = 0;
  int rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset);
  while (rc == SQLITE_OK && column >= 0) {
    if (static_cast<std::size_t>(column) >= collector->weights->size()) return SQLITE_CORRUPT;
    instances += (*collector->weights)[static_cast<std::size_t>(column)];
    api->xPhraseNext(fts, &iter, &column, &offset);
  }
  // The row's length costs a lookup per row: it is read for the short row lists of rare
  // terms, whose rows are the likely best, and left for later on long ones.
  if (rc == SQLITE_OK && collector->with_size) rc = api->xColumnSize(fts, -1, &size);
  if (rc != SQLITE_OK) return rc;
  collector->rows.push_back({api->xRowid(fts), instances, size});
  return SQLITE_OK;
}

// Runs on the first row of the term's own query and walks every row of its phrase from
// there, in ascending row id as the query would: one call of the function per term rather
// than one per row, which saves most of the time on terms found in many rows.
void collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                 sqlite3_value** values) {
  auto* collector =
      count >= 1 ? static_cast<Collector*>(sqlite3_value_pointer(values[0], kCollectorType)) : nullptr;
  if (!collector) {
    sqlite3_result_error(context, "corvia_collect without a collector", -1);
    return;
  }
  int rc = api->xRowCount(fts, &collector->row_total);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &collector->token_total);
  if (rc == SQLITE_OK && api->xPhraseCount(fts) != 1) rc = SQLITE_MISMATCH;
  if (rc == SQLITE_OK) rc = api->xQueryPhrase(fts, 0, collector, collect_phrase_row);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  sqlite3_result_null(context);
}

// The statement that collects a term's rows; the function is registered on first use on
// each connection (preparing fails while FTS5 does not know it).
StatementHandle collect_statement(sqlite3* db, fts5_api* api, std::string_view table) {
  const std::string t(table);
  const std::string sql = "SELECT corvia_collect(" + t + ", ?1) FROM " + t + " WHERE " + t + " MATCH ?2 LIMIT 1";
  if (auto statement = prepare(db, sql)) return statement;
  if (api->xCreateFunction(api, kCollectFunction, nullptr, collect_row, nullptr) != SQLITE_OK) return nullptr;
  return prepare(db, sql);
}

// ---- term row counts kept between searches -------------------------------------------

// Counts are kept per wiki and per state of its index (its totals and segment list). The
// wiki is told apart by the identity its schema draws once, when its database is made
// (wiki_folder.cpp), with its file's name, device and inode beside it. The file alone is
// not enough: a wiki deleted by hand and made again at the same place may get the old
// file's inode number, and a new index that is given as many passages and tokens in as
// many transactions has the old one's totals and segment list byte for byte. A counter of
// changes would not tell them apart either (FTS5's structure cookie and write counter,
// SQLite's file change counter): a new file starts them again and the same imports bring
// them to the same values. A random id drawn with the new database does. The file's name
// and inode keep apart the copies of one wiki, which share its identity. A wiki made before
// identities has none until its schema is next completed (when the wikis are listed), and
// nothing is kept for it until then.
struct KeptCounts {
  std::string index_state;
  std::unordered_map<std::string, std::int64_t> rows;  // by folded token
};

std::mutex& counts_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<std::string, KeptCounts>& counts_by_wiki() {
  static std::unordered_map<std::string, KeptCounts> counts;
  return counts;
}
constexpr std::size_t kMaxKeptCounts = 200'000;

std::optional<std::int64_t> kept_count(const std::string& wiki, const std::string& state, const std::string& token) {
  std::lock_guard lock(counts_mutex());
  auto& all = counts_by_wiki();
  const auto it = all.find(wiki);
  if (it == all.end() || it->second.index_state != state) return std::nullopt;
  const auto found = it->second.rows.find(token);
  if (found == it->second.rows.end()) return std::nullopt;
  return found->second;
}

void keep_count(const std::string& wiki, const std::string& state, const std::string& token, std::int64_t rows) {
  std::lock_guard lock(counts_mutex());
  auto& entry = counts_by_wiki()[wiki];
  if (entry.index_state != state || entry.rows.size() >= kMaxKeptCounts) {
    entry.index_state = state;
    entry.rows.clear();
  }
  entry.rows[token] = rows;
}

// After the canary found the page reader wrong on this index: the counts it made are dropped.
void forget_counts(const std::string& wiki) {
  std::lock_guard lock(counts_mutex());
  counts_by_wiki().erase(wiki);
}

// The wiki's identity, as its schema drew it; nullopt for a wiki made before identities
// (no table) or one whose table was changed by hand (not exactly one id).
std::optional<std::string> wiki_identity(sqlite3* db) {
  auto statement = prepare(db, "SELECT id FROM wiki_identity");
  if (!statement) return std::nullopt;
  std::optional<std::string> id;
  int rows = 0;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    ++rows;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (text && *text) id = text;
  }
  if (rows != 1) return std::nullopt;
  return id;
}

// ---- rows met ---------------------------------------------------------------------------

// Row id to slot. Chunk ids are mostly dense, so the ids between the table's smallest and
// largest index straight into an array (a term's rows come in ascending id, so the array is
// walked forward, cache line after cache line); any other id goes to an open-addressing
// table. A node per row (std::unordered_map) cost more than everything else done per row.
class SlotIndex {
 public:
  // Ids in [low, high] go to the array when that range is not much larger than the rows.
  void prepare(std::int64_t low, std::int64_t high, std::int64_t rows) {
    if (high < low) return;
    const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
    if (range > static_cast<std::uint64_t>(rows) * 4 + 4096 || range > (1ull << 26)) return;
    low_ = low;
    dense_.assign(static_cast<std::size_t>(range), kEmpty);
  }
  void reserve(std::size_t rows) {
    if (!dense_.empty()) return;
    std::size_t wanted = 16;
    while (wanted < rows * 2) wanted *= 2;
    if (wanted > keys_.size()) grow(wanted);
  }
  // The slot of `rowid`, and whether it was added now (with `next` as its slot).
  std::pair<std::size_t, bool> find_or_add(std::int64_t rowid, std::size_t next) {
    const std::uint64_t offset = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(low_);
    if (offset < dense_.size()) {
      std::uint32_t& slot = dense_[static_cast<std::size_t>(offset)];
      if (slot != kEmpty) return {slot, false};
      slot = static_cast<std::uint32_t>(next);
      return {next, true};
    }
    if ((size_ + 1) * 2 > keys_.size()) grow(std::max<std::size_t>(16, keys_.size() * 2));
    std::size_t at = position(rowid);
    while (slots_[at] != kEmpty) {
      if (keys_[at] == rowid) return {slots_[at], false};
      at = (at + 1) & (keys_.size() - 1);
    }
    keys_[at] = rowid;
    slots_[at] = static_cast<std::uint32_t>(next);
    ++size_;
    return {next, true};
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::size_t position(std::int64_t rowid) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(rowid) * 0x9E3779B97F4A7C15ull) >> 20) &
           (keys_.size() - 1);
  }
  void grow(std::size_t capacity) {
    std::vector<std::int64_t> keys(capacity);
    std::vector<std::uint32_t> slots(capacity, kEmpty);
    keys_.swap(keys);
    slots_.swap(slots);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (slots[i] == kEmpty) continue;
      std::size_t at = position(keys[i]);
      while (slots_[at] != kEmpty) at = (at + 1) & (keys_.size() - 1);
      keys_[at] = keys[i];
      slots_[at] = slots[i];
    }
  }
  std::int64_t low_ = 0;
  std::vector<std::uint32_t> dense_;
  std::vector<std::int64_t> keys_;
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};

// ---- scoring ----------------------------------------------------------------------------

struct Phrase {
  std::size_t group = 0;
  double idf = 0;
};

// Where a term's row count came from in this search.
enum class CountedBy { kept, pages, fts5 };

// One distinct token of the expression: the phrases written with it share its rows.
struct Group {
  std::string token;
  std::string_view word;  // as written in the expression, for the term's own query
  bool prefix = false;    // the rows of every token that starts with `token`
  std::int64_t rows = 0;  // or kAtLeastHalf
  CountedBy counted_by = CountedBy::kept;
  double bound = 0;  // above the sum of its phrases' contributions to any row
  bool read = false;
};

// written as bm25 writes it so that every rounding is the same. A phrase absent from the
// row adds an exact zero there, so it is skipped here.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
double bm25_sum(const std::vector<Phrase>& phrases, const std::int32_t* counts, int size, double average, double k1,
                double b) {
  const double D = static_cast<double>(size);
  double score = 0.0;
  for (const auto& phrase : phrases) {
    const std::int32_t count = counts[phrase.group];
    if (count == 0) continue;
    const double f = static_cast<double>(count);
    score += phrase.idf * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / average)));
  }
  return score;
}

// True when a value known to be at most `high` is certainly below `low`, whatever the
// rounding of the sums that produced them (at most a few units in the last place).
bool certainly_below(double high, double low) { return high * (1 + 1e-9) + 1e-300 < low; }

// ---- one ranking, step by step ----------------------------------------------------------

constexpr std::string_view kTooManyToDecode = "too many entries to decode";

// A step either goes on or gives up with its reason; the caller then runs the statement.
template <typename T>
using Step = std::expected<T, std::string>;

std::unexpected<std::string> give_up(std::string_view why) { return std::unexpected(std::string(why)); }

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A row whose exact bm25 sum is known.
struct Scored {
  double score;
  std::int64_t rowid;
};

// Every row met so far has a slot: its counts of the terms read (from the index), a bound
// of its score over those terms, and once scored its exact counts and score.
struct RowsMet {
  SlotIndex slot_of;
  std::vector<std::int64_t> rowid;
  std::vector<std::int32_t> counts;  // one per group, for each slot
  std::vector<std::int64_t> size;    // the row's length, -1 until read
  std::vector<double> bound;         // of the sum over the terms read (exact over them once the length is known)
  std::vector<double> exact;         // the bm25 sum once scored, else -1
};

class Ranking {
 public:
  Ranking(sqlite3* db, const IndexShape& index, std::size_t wanted, RankingTrace& trace, const RankingOptions& options)
      : db_(db), index_(index), wanted_(std::max<std::size_t>(wanted, 1)), trace_(trace), options_(options) {}

  // The algorithm: the steps in order, each of which may give up.
  Step<std::vector<std::int64_t>> run(std::string_view expression) {
    if (index_.weights.empty() || index_.weights.size() > 64 ||
        !std::all_of(index_.weights.begin(), index_.weights.end(), [](int w) { return w >= 1; })) {
      return give_up("column weights other than positive whole numbers");
    }
    const auto words = parse_terms(expression, index_.prefix_terms);
    if (!words) return give_up("expression of another shape");
    if (auto opened = open_index(); !opened) return std::unexpected(std::move(opened.error()));
    if (auto split = split_terms(*words); !split) return std::unexpected(std::move(split.error()));

    auto phase = Clock::now();
    if (auto counted = count_terms(); !counted) return std::unexpected(std::move(counted.error()));
    weigh_terms();
    trace_.counting_ms = since(phase);

    const std::vector<std::size_t> order = reading_order();
    if (order.empty()) return std::vector<std::int64_t>{};  // no term is in any row

    phase = Clock::now();
    auto canary = check_canary(order.front());
    trace_.canary_ms = since(phase);
    if (!canary) return std::unexpected(std::move(canary.error()));

    phase = Clock::now();
    auto collected = collect(order);
    trace_.collecting_ms = since(phase);
    if (!collected) return std::unexpected(std::move(collected.error()));

    phase = Clock::now();
    auto scored = score_contenders();
    trace_.scoring_ms = since(phase);
    if (!scored) return std::unexpected(std::move(scored.error()));
    trace_.candidates = scored_count_;
    return in_statement_order(std::move(*scored));
  }

 private:
  // ---- the index ----

  // The index as this search sees it: its declaration, FTS5's tokenizer, the row and token
  // totals, the state and the wiki under which counts are kept, the reader of its pages.
  Step<void> open_index() {
    {
      auto declaration = prepare(db_, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
      if (!declaration) return give_up("no index table");
      sqlite3_bind_text(declaration.get(), 1, index_.table.data(), static_cast<int>(index_.table.size()), SQLITE_STATIC);
      if (sqlite3_step(declaration.get()) != SQLITE_ROW) return give_up("no index table");
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(declaration.get(), 0));
      if (!text || std::string_view(text) != index_.declaration) return give_up("index declared differently");
    }
    api_ = fts5_of(db_);
    if (!api_) return give_up("no FTS5 interface");
    tokenizer_ = Tokenizer::create(api_, index_);
    if (!tokenizer_) return give_up("no tokenizer");

    std::vector<unsigned char> structure;
    {
      auto records =
          prepare(db_, "SELECT id, block FROM " + std::string(index_.table) + "_data WHERE id IN (1, 10) ORDER BY id");
      if (!records) return give_up("index records unreadable");
      int seen = 0;
      while (sqlite3_step(records.get()) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(records.get(), 0);
        const auto* block = static_cast<const unsigned char*>(sqlite3_column_blob(records.get(), 1));
        const int bytes = sqlite3_column_bytes(records.get(), 1);
        index_state_ += std::to_string(id) + ":" + std::to_string(bytes) + ":";
        if (block) index_state_.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(bytes));
        if (id == kStructureRecord && block) structure.assign(block, block + bytes);
        if (id == kAveragesRecord && block) {
          const unsigned char* at = block;
          // The rows, then the tokens of each column; bm25 reads the tokens of all columns.
          std::uint64_t rows = 0;
          std::uint64_t tokens = 0;
          if (!read_varint(at, block + bytes, rows)) return give_up("index totals unreadable");
          for (std::size_t c = 0; c < index_.weights.size(); ++c) {
            std::uint64_t column_tokens = 0;
            if (!read_varint(at, block + bytes, column_tokens)) return give_up("index totals unreadable");
            tokens += column_tokens;
          }
          row_total_ = static_cast<std::int64_t>(rows);
          token_total_ = static_cast<std::int64_t>(tokens);
        }
        seen += id == kAveragesRecord || id == kStructureRecord ? 1 : 0;
      }
      if (seen != 2 || row_total_ <= 0) return give_up("index records missing");
    }
    average_ = static_cast<double>(token_total_) / static_cast<double>(row_total_);
    half_ = (row_total_ + 1) / 2;
    budget_.left = options_.decode_budget.value_or(std::max(kRowBudget, kDecodedPerRow * row_total_));

    // The key of the counts kept for this wiki (see KeptCounts).
    std::string file = sqlite3_db_filename(db_, "main") ? sqlite3_db_filename(db_, "main") : "";
    struct stat status {};
    if (file.empty() || ::stat(file.c_str(), &status) != 0) return give_up("database file unknown");
    if (const auto identity = wiki_identity(db_)) {
      counts_key_ = *identity + "\n" + file + ":" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) +
                    "\n" + std::string(index_.table);
    }
    trace_.counts_kept = counts_key_.has_value();

    // The index's pages are read directly where their layout is the known one
    // (CORVIA_RETRIEVAL_PAGES=0 goes through FTS5 for every term, to compare the two).
    const char* pages_setting = std::getenv("CORVIA_RETRIEVAL_PAGES");
    if (!(pages_setting && std::string_view(pages_setting) == "0")) {
      segments_ = FtsSegments::open(db_, index_.table, structure.data(), static_cast<int>(structure.size()));
      if (segments_) segments_->set_column_weights(index_.weights);
    }
    // The range of chunk ids, for the arrays indexed by them.
    auto ends = prepare(db_, "SELECT (SELECT min(id) FROM chunks), (SELECT max(id) FROM chunks)");
    if (ends && sqlite3_step(ends.get()) == SQLITE_ROW && sqlite3_column_type(ends.get(), 0) == SQLITE_INTEGER) {
      row_range_.emplace(sqlite3_column_int64(ends.get(), 0), sqlite3_column_int64(ends.get(), 1));
    }
    if (segments_ && row_range_) segments_->set_row_range(row_range_->first, row_range_->second);
    return {};
  }

  // ---- the terms ----

  // The expression's terms as the index's tokenizer folds them: one phrase per term as
  // written, one group per distinct token.
  Step<void> split_terms(const std::vector<Term>& words) {
    for (const auto& [word, prefix] : words) {
      std::vector<std::string> tokens;
      bool colocated = false;
      const bool ok = tokenizer_->tokenize(word, FTS5_TOKENIZE_QUERY | (prefix ? FTS5_TOKENIZE_PREFIX : 0),
                                           [&](std::string_view token, bool with_previous) {
                                             tokens.emplace_back(token);
                                             colocated = colocated || with_previous;
                                           });
      if (!ok) return give_up("tokenizer failed");
      if (tokens.size() != 1 || colocated || tokens[0].empty()) return give_up("a term is not one token");
      std::size_t g = 0;
      while (g < groups_.size() && (groups_[g].token != tokens[0] || groups_[g].prefix != prefix)) ++g;
      if (g == groups_.size()) groups_.push_back(Group{tokens[0], word, prefix});
      phrases_.push_back(Phrase{g, 0});
    }
    decoded_.resize(groups_.size());
    return {};
  }

  // A term's list from the index's pages, spending the search's budget; a test's fault, if
  // any, is applied to it.
  TermRows decode(const std::string& token, bool whole_token) {
    const std::int64_t before = budget_.left;
    auto rows = whole_token ? segments_->rows_of_token(token, &budget_) : segments_->rows_with_prefix(token, &budget_);
    trace_.rows_decoded += static_cast<std::size_t>(before - budget_.left);
    if (rows && options_.page_list_fault) options_.page_list_fault(token, *rows);
    return rows;
  }

  // ---- counting ----

  // Row counts, as bm25 gets them: the rows that match each phrase on its own. Kept from an
  // earlier search of the same wiki and index state, or counted now.
  Step<void> count_terms() {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      Group& group = groups_[g];
      if (counts_key_) {
        if (const auto kept = kept_count(*counts_key_, index_state_, count_key(group))) {
          group.rows = *kept;
          group.counted_by = CountedBy::kept;
          continue;
        }
      }
      if (auto counted = count_term(g); !counted) return counted;
      ++trace_.terms_counted;
      if (counts_key_) keep_count(*counts_key_, index_state_, count_key(group), group.rows);
    }
    return {};
  }

  // The name a term's count is kept under: its token, marked when it stands for a prefix on
  // an index of whole tokens (there the same token is a whole word in another search, with
  // other rows).
  std::string count_key(const Group& group) const {
    return group.prefix && !index_.prefix_terms ? group.token + "\x01*" : group.token;
  }

  // One term's count, from the pages (whose list is kept for the reading that follows) or
  // through FTS5. A short prefix gathers many words whose row lists have to be merged before
  // they can be counted; when the word itself is in at least half of the rows, so is the
  // prefix, and bm25 gives any such term the same idf whatever the exact count, which then
  // is not needed.
  Step<void> count_term(std::size_t g) {
    Group& group = groups_[g];
    // The word itself is looked up first only where every term is a prefix of the same
    // folding (chunks_fts): on the stemmed index a prefix is not cut as its word would be.
    const bool word_first = index_.prefix_terms && group.prefix && group.token.size() <= kShortPrefixBytes;
    if (segments_) {
      if (word_first) {
        const auto whole = decode(group.token, true);
        if (!whole && whole.error() == ReadFailure::over_budget) return give_up(kTooManyToDecode);
        if (whole && static_cast<std::int64_t>(whole->size()) >= half_) {
          group.rows = kAtLeastHalf;
          group.counted_by = CountedBy::pages;
          return {};
        }
      }
      auto rows = decode(group.token, !group.prefix);
      if (rows) {
        group.rows = static_cast<std::int64_t>(rows->size());
        group.counted_by = CountedBy::pages;
        decoded_[g] = std::move(*rows);
        return {};
      }
      if (rows.error() == ReadFailure::over_budget) return give_up(kTooManyToDecode);
    }
    group.counted_by = CountedBy::fts5;
    if (word_first) {
      const auto rows = fts5_rows_up_to_half(group.word);
      if (!rows) return std::unexpected(rows.error());
      if (*rows >= half_) {
        group.rows = kAtLeastHalf;
        return {};
      }
    }
    const auto rows = fts5_rows(group.word, group.prefix);
    if (!rows) return std::unexpected(rows.error());
    group.rows = *rows;
    return {};
  }

  // The term as the expression writes it.
  static std::string term_of(std::string_view word, bool prefix) {
    return "\"" + std::string(word) + (prefix ? "\"*" : "\"");
  }

  // FTS5's own count of the rows of the term.
  Step<std::int64_t> fts5_rows(std::string_view word, bool prefix) {
    if (!counter_) {
      const std::string t(index_.table);
      counter_ = prepare(db_, "SELECT count(*) FROM " + t + " WHERE " + t + " MATCH ?1");
    }
    if (!counter_) return give_up("count statement");
    const std::string term = term_of(word, prefix);
    sqlite3_reset(counter_.get());
    sqlite3_bind_text(counter_.get(), 1, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(counter_.get());
    const std::int64_t rows = sqlite3_column_int64(counter_.get(), 0);
    sqlite3_reset(counter_.get());
    if (rc != SQLITE_ROW) return give_up("count failed");
    return rows;
  }

  // FTS5's own count of the rows of the word itself (`"word"`, not as a prefix), counting no
  // further than half of the rows.
  Step<std::int64_t> fts5_rows_up_to_half(std::string_view word) {
    if (!bounded_counter_) {
      const std::string t(index_.table);
      bounded_counter_ = prepare(db_, "SELECT count(*) FROM (SELECT 1 FROM " + t + " WHERE " + t + " MATCH ?1 LIMIT ?2)");
    }
    if (!bounded_counter_) return give_up("count statement");
    const std::string term = "\"" + std::string(word) + "\"";
    sqlite3_reset(bounded_counter_.get());
    sqlite3_bind_text(bounded_counter_.get(), 1, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
    sqlite3_bind_int64(bounded_counter_.get(), 2, half_);
    const int rc = sqlite3_step(bounded_counter_.get());
    const std::int64_t rows = sqlite3_column_int64(bounded_counter_.get(), 0);
    sqlite3_reset(bounded_counter_.get());
    if (rc != SQLITE_ROW) return give_up("count failed");
    return rows;
  }

  // Each phrase's idf from its term's count, and each term's bound: what it can add at most
  // to any row. A term in no row is known everywhere: zero, which the text of a scored row
  // must confirm.
  void weigh_terms() {
    for (auto& group : groups_) group.read = group.rows == 0;
    for (auto& phrase : phrases_) {
      const std::int64_t hits = groups_[phrase.group].rows;
      double idf = hits == kAtLeastHalf ? 0.0 : std::log((row_total_ - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      phrase.idf = idf;
      groups_[phrase.group].bound += idf * (index_.k1 + 1.0);
    }
  }

  // ---- order and canary ----

  // Rarest terms first: they carry the largest bounds and the shortest row lists.
  std::vector<std::size_t> reading_order() const {
    std::vector<std::size_t> order;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].rows != 0) order.push_back(g);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return groups_[a].bound > groups_[b].bound; });
    return order;
  }

  // The canary. FTS5 counts the rarest term's rows through its own query interface, which
  // reads the same records as the page reader but decodes them with its own code, and the
  // count must be the one the shortcut ranks with, whether that came from the pages now or
  // was kept from an earlier search. The rarest term is the cheapest to count, and the first
  // to be read, so its list is then held to that count as well. A term counted as in at
  // least half of the rows was counted as a word on its own: FTS5 counts the word, up to
  // half of the rows. A count made by FTS5 in this search is its own already.
  Step<void> check_canary(std::size_t g) {
    const Group& group = groups_[g];
    trace_.canary_term = group.token;
    trace_.canary_rows = group.rows;
    if (group.counted_by == CountedBy::fts5) return {};
    const bool at_least_half = group.rows == kAtLeastHalf;
    const auto rows = at_least_half ? fts5_rows_up_to_half(group.word) : fts5_rows(group.word, group.prefix);
    if (!rows) return std::unexpected(rows.error());
    trace_.canary_fts5_rows = *rows;
    if (at_least_half ? *rows < half_ : *rows != group.rows) {
      // The counts kept for this wiki may have come from the same mistake.
      if (counts_key_) forget_counts(*counts_key_);
      return give_up("canary: FTS5 counts the rarest term's rows otherwise");
    }
    return {};
  }

  // ---- collecting ----

  // Reads the terms rarest first. Every term read meets its rows (their counts of it, a
  // bound of their score), then the rows with the highest bounds are scored from their
  // text to raise the fourth best score. Stops once the terms not read cannot lift a row
  // not met above that score, unless reading the next term is cheaper than scoring from
  // their text the rows met that it keeps in contention.
  Step<void> collect(const std::vector<std::size_t>& order) {
    text_ = prepare(db_, index_.text_query);
    length_ = prepare(db_, "SELECT sz FROM " + std::string(index_.table) + "_docsize WHERE id=?1");
    if (!text_ || !length_) return give_up("statements");
    if (row_range_) met_.slot_of.prepare(row_range_->first, row_range_->second, row_total_);
    found_.assign(groups_.size(), 0);
    std::size_t next = 0;
    for (;;) {
      const std::size_t g = order[next++];
      auto rows = read_term(g);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (auto met = meet(g, *rows); !met) return met;
      trace_.rows_read += rows->size();
      ++trace_.terms_read;
      groups_[g].read = true;
      // Summed afresh rather than reduced, so that no rounding is left over.
      unread_ = 0;
      for (std::size_t k = next; k < order.size(); ++k) unread_ += groups_[order[k]].bound;
      if (auto probed = probe(); !probed) return probed;
      if (next == order.size()) break;
      if (best_.size() == wanted_ && certainly_below(unmet_ceiling(), best_.back()) && !worth_reading(order[next])) {
        break;
      }
    }
    trace_.terms_unread = order.size() - next;
    return {};
  }

  // The rows of one term, from its list decoded while counting, from the pages, or through
  // FTS5, with the rows' lengths for short lists; as many as its count said.
  Step<std::vector<CollectedRow>> read_term(std::size_t g) {
    const Group& group = groups_[g];
    const std::int64_t expected = group.rows == kAtLeastHalf ? row_total_ : group.rows;
    if (static_cast<std::int64_t>(trace_.rows_read) + expected > kRowBudget) return give_up("too many rows");
    if (!decoded_[g] && segments_ && expected > budget_.left) return give_up(kTooManyToDecode);
    Collector collector;
    collector.weights = &index_.weights;
    collector.with_size = expected <= kSizedRows;
    collector.rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected, 0)));
    std::optional<std::vector<TermRow>> decoded = std::move(decoded_[g]);
    if (!decoded && segments_) {
      auto rows = decode(group.token, !group.prefix);
      if (rows) {
        decoded = std::move(*rows);
      } else if (rows.error() == ReadFailure::over_budget) {
        return give_up(kTooManyToDecode);
      }
    }
    if (decoded) {
      // Straight from the index's pages; the lengths of short lists from the index too.
      for (const auto& row : *decoded) {
        int size = -1;
        if (collector.with_size) {
          const auto kept = indexed_size(row.rowid);
          if (!kept) return give_up("a row without its length");
          size = static_cast<int>(*kept);
        }
        collector.rows.push_back({row.rowid, row.count, size});
      }
      ++trace_.terms_decoded;
    } else {
      if (!collect_) collect_ = collect_statement(db_, api_, index_.table);
      if (!collect_) return give_up("statements");
      const std::string term = term_of(group.word, group.prefix);
      sqlite3_reset(collect_.get());
      sqlite3_bind_pointer(collect_.get(), 1, &collector, kCollectorType, nullptr);
      sqlite3_bind_text(collect_.get(), 2, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(collect_.get())) == SQLITE_ROW) {
      }
      sqlite3_reset(collect_.get());
      if (rc != SQLITE_DONE) return give_up("collect failed");
      if (collector.row_total != row_total_ || collector.token_total != token_total_) return give_up("totals disagree");
    }
    const auto read = static_cast<std::int64_t>(collector.rows.size());
    if (group.rows == kAtLeastHalf ? read < half_ : read != group.rows) return give_up("row count changed");
    return std::move(collector.rows);
  }

  // Gives every row of term `g` its count of the term and a tighter bound. A row scored
  // from its text already must have had exactly that count there, and one that is not
  // among the term's rows none.
  Step<void> meet(std::size_t g, const std::vector<CollectedRow>& rows) {
    const std::size_t width = groups_.size();
    // The most a count can add to a row whatever its length (the length only lowers it).
    std::vector<double> by_count;
    const auto count_bound = [&](std::int32_t count) {
      if (static_cast<std::size_t>(count) < by_count.size() && by_count[count] >= 0) return by_count[count];
      const double f = count;
      double sum = 0;
      for (const auto& phrase : phrases_) {
        if (phrase.group == g) sum += phrase.idf * ((f * (index_.k1 + 1.0)) / (f + index_.k1 * (1 - index_.b)));
      }
      if (static_cast<std::size_t>(count) >= by_count.size()) by_count.resize(static_cast<std::size_t>(count) + 1, -1);
      by_count[count] = sum;
      return sum;
    };
    RowsMet& m = met_;
    m.slot_of.reserve(m.rowid.size() + rows.size());
    m.rowid.reserve(m.rowid.size() + rows.size());
    m.size.reserve(m.rowid.capacity());
    m.bound.reserve(m.rowid.capacity());
    m.exact.reserve(m.rowid.capacity());
    m.counts.reserve(m.rowid.capacity() * width);
    std::vector<bool> seen_before(m.rowid.size(), false);
    for (const auto& row : rows) {
      const auto [slot, added] = m.slot_of.find_or_add(row.rowid, m.rowid.size());
      if (added) {
        m.rowid.push_back(row.rowid);
        m.size.push_back(-1);
        m.counts.resize(m.counts.size() + width, 0);
        m.bound.push_back(0);
        m.exact.push_back(-1);
      } else {
        seen_before[slot] = true;
      }
      if (m.exact[slot] >= 0) {
        // Scored already from its text: the index must agree with what the text said.
        if (m.counts[slot * width + g] != row.count) return give_up("a chunk's text differs from its index entry");
        continue;
      }
      m.counts[slot * width + g] = row.count;
      if (row.size >= 0) {
        if (m.size[slot] >= 0 && m.size[slot] != row.size) return give_up("row sizes disagree");
        m.size[slot] = row.size;
      }
      if (m.size[slot] >= 0) {
        m.bound[slot] = bm25_sum(phrases_, &m.counts[slot * width], static_cast<int>(m.size[slot]), average_, index_.k1,
                                 index_.b);
      } else {
        m.bound[slot] += count_bound(row.count);
      }
    }
    // A row scored from its text but absent from this term's rows must not hold the term.
    for (std::size_t s = 0; s < seen_before.size(); ++s) {
      if (m.exact[s] >= 0 && !seen_before[s] && m.counts[s * width + g] != 0) {
        return give_up("a chunk's text differs from its index entry");
      }
    }
    return {};
  }

  // The fourth best exact score is what the rows not met must stay below: the rows with the
  // highest bounds are scored to raise it.
  Step<void> probe() {
    order_of_bound_.resize(met_.rowid.size());
    for (std::size_t s = 0; s < order_of_bound_.size(); ++s) order_of_bound_[s] = s;
    const std::size_t probe = std::min<std::size_t>(order_of_bound_.size(), kProbeRows);
    std::partial_sort(order_of_bound_.begin(), order_of_bound_.begin() + static_cast<std::ptrdiff_t>(probe),
                      order_of_bound_.end(), [&](std::size_t a, std::size_t b) { return met_.bound[a] > met_.bound[b]; });
    for (std::size_t k = 0; k < probe; ++k) {
      const std::size_t s = order_of_bound_[k];
      if (met_.exact[s] < 0 && !score_from_text(s)) return give_up("a row's text differs from its index entry or is missing");
    }
    return {};
  }

  // With the rows not met out of contention: whether reading term `g` anyway pays, because
  // it is cheaper than scoring from their text the rows met that its bound still keeps in
  // contention. A term in half of the rows adds at most a few millionths: reading it never pays.
  bool worth_reading(std::size_t g) const {
    const Group& upcoming = groups_[g];
    if (upcoming.rows == kAtLeastHalf || upcoming.rows > kExtraReadRows) return false;
    if (static_cast<std::int64_t>(trace_.rows_read) + upcoming.rows > kRowBudget) return false;
    if (!decoded_[g] && segments_ && upcoming.rows > budget_.left) return false;
    std::int64_t open = 0;
    for (std::size_t s = 0; s < met_.rowid.size(); ++s) {
      if (met_.exact[s] < 0 && !certainly_below(ceiling(met_.bound[s] + unread_, s), best_.back())) ++open;
    }
    return open > kCheapTextRows && open * kTextCostInRows > upcoming.rows;
  }

  // ---- scoring ----

  // The row's length as the index keeps it (what bm25 reads): one count per column.
  std::optional<std::uint64_t> indexed_size(std::int64_t rowid) {
    sqlite3_reset(length_.get());
    sqlite3_bind_int64(length_.get(), 1, rowid);
    if (sqlite3_step(length_.get()) != SQLITE_ROW) return std::nullopt;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(length_.get(), 0));
    if (!blob) return std::nullopt;
    const unsigned char* at = blob;
    const unsigned char* end = blob + sqlite3_column_bytes(length_.get(), 0);
    // bm25 reads the row's tokens over all its columns.
    std::uint64_t size = 0;
    for (std::size_t column = 0; column < index_.weights.size(); ++column) {
      std::uint64_t column_size = 0;
      if (!read_varint(at, end, column_size)) return std::nullopt;
      size += column_size;
    }
    if (at != end) return std::nullopt;  // another number of columns
    return size;
  }

  // Scores a row exactly: its length from the index, its counts of every term from its own
  // text tokenized as the index tokenized it; the counts read from the index must agree.
  bool score_from_text(std::size_t s) {
    const std::size_t width = groups_.size();
    const auto size_in_index = indexed_size(met_.rowid[s]);
    if (!size_in_index) return false;
    const std::uint64_t size_kept = *size_in_index;
    sqlite3_reset(text_.get());
    sqlite3_bind_int64(text_.get(), 1, met_.rowid[s]);
    if (sqlite3_step(text_.get()) != SQLITE_ROW) return false;
    if (sqlite3_column_count(text_.get()) != static_cast<int>(index_.weights.size())) return false;
    std::fill(found_.begin(), found_.end(), 0);
    std::uint64_t size = 0;
    bool too_long = false;
    for (std::size_t column = 0; column < index_.weights.size(); ++column) {
      const int c = static_cast<int>(column);
      // A column FTS5 was given as NULL holds no tokens; the text itself never is.
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(text_.get(), c));
      const int text_bytes = sqlite3_column_bytes(text_.get(), c);
      if (!bytes && (column + 1 == index_.weights.size() || sqlite3_column_type(text_.get(), c) != SQLITE_NULL)) {
        return false;
      }
      if (!bytes) continue;
      const std::int32_t weight = index_.weights[column];
      std::uint64_t column_size = 0;
      const bool ok = tokenizer_->tokenize(
          std::string_view(bytes, static_cast<std::size_t>(text_bytes)), FTS5_TOKENIZE_DOCUMENT,
          [&](std::string_view token, bool colocated) {
            if (!colocated || column_size == 0) ++column_size;
            if (token.size() > static_cast<std::size_t>(kMaxTokenBytes)) too_long = true;
            for (std::size_t g = 0; g < width; ++g) {
              if (groups_[g].prefix ? token.starts_with(groups_[g].token) : token == groups_[g].token) {
                found_[g] += weight;
              }
            }
          });
      if (!ok) return false;
      size += column_size;
    }
    if (too_long || size != size_kept) return false;
    for (std::size_t g = 0; g < width; ++g) {
      std::int32_t& known = met_.counts[s * width + g];
      if (groups_[g].read && known != found_[g]) return false;
      known = found_[g];
    }
    met_.exact[s] = exact_score(&met_.counts[s * width], static_cast<int>(size));
    ++scored_count_;
    add_best(met_.exact[s]);
    return true;
  }

  // A row's score from its counts of every term: the bm25 sum, or for an index ranked with
  // corvia_rank the same function's value (at most the bm25 sum, so every bound of the sum
  // bounds it too).
  double exact_score(const std::int32_t* counts, int size) {
    if (!index_.coordination) return bm25_sum(phrases_, counts, size, average_, index_.k1, index_.b);
    phrase_idf_.resize(phrases_.size());
    phrase_counts_.resize(phrases_.size());
    for (std::size_t p = 0; p < phrases_.size(); ++p) {
      phrase_idf_[p] = phrases_[p].idf;
      phrase_counts_[p] = counts[phrases_[p].group];
    }
    return coordinated_bm25(phrase_idf_, phrase_counts_, static_cast<double>(size), average_);
  }

  // The most a row met can score, from a bound of its bm25 sum: for a score with the share
  // of the question's words, that share can be at most the phrases of the terms read that
  // the row holds, plus every phrase of a term not read. A row that holds one word of six
  // is held to a sixth of its sum, which keeps most rows of a frequent word out of contention.
  double ceiling(double sum_bound, std::size_t s) const {
    if (!index_.coordination) return sum_bound;
    const std::size_t width = groups_.size();
    std::size_t possible = 0;
    for (const auto& phrase : phrases_) {
      if (!groups_[phrase.group].read || met_.counts[s * width + phrase.group] != 0) ++possible;
    }
    return sum_bound * static_cast<double>(possible) / static_cast<double>(phrases_.size());
  }

  // The same for a row not met, which can hold the terms not read only.
  double unmet_ceiling() const {
    if (!index_.coordination) return unread_;
    std::size_t possible = 0;
    for (const auto& phrase : phrases_) possible += groups_[phrase.group].read ? 0 : 1;
    return unread_ * static_cast<double>(possible) / static_cast<double>(phrases_.size());
  }

  void add_best(double score) {
    best_.insert(std::upper_bound(best_.begin(), best_.end(), score, std::greater<>()), score);
    if (best_.size() > wanted_) best_.pop_back();
  }

  // Every row met that could still reach the fourth best score, highest bound first, until
  // the bounds fall below the fourth exact score: then no row left can enter the first four
  // or tie with them, which is the proof. A bound is made tighter in two steps: first with
  // the row's length from the index (cheap), then from the row's text (exact).
  Step<std::vector<Scored>> score_contenders() {
    struct Contender {
      double high;
      std::size_t slot;
      int stage;  // 0: bound without the length, 1: with the length, 2: exact
      bool operator<(const Contender& other) const { return high < other.high; }
    };
    const std::size_t width = groups_.size();
    std::priority_queue<Contender> contenders;
    for (std::size_t s = 0; s < met_.rowid.size(); ++s) {
      if (met_.exact[s] >= 0) {
        contenders.push({met_.exact[s], s, 2});
      } else if (best_.size() < wanted_ || !certainly_below(ceiling(met_.bound[s] + unread_, s), best_.back())) {
        contenders.push({ceiling(met_.bound[s] + unread_, s), s, met_.size[s] >= 0 ? 1 : 0});
      }
    }
    std::vector<Scored> scored;
    while (!contenders.empty()) {
      const Contender top = contenders.top();
      if (best_.size() == wanted_ && certainly_below(top.high, best_.back())) break;
      contenders.pop();
      const std::size_t s = top.slot;
      if (top.stage == 2) {
        scored.push_back({met_.exact[s], met_.rowid[s]});
      } else if (top.stage == 0 || unread_ == 0) {
        if (met_.size[s] < 0) {
          const auto size = indexed_size(met_.rowid[s]);
          if (!size) return give_up("a row without its length");
          met_.size[s] = static_cast<std::int64_t>(*size);
        }
        const double known = bm25_sum(phrases_, &met_.counts[s * width], static_cast<int>(met_.size[s]), average_,
                                      index_.k1, index_.b);
        if (unread_ == 0) {
          // Every term read: this is the row's score.
          const double exact = exact_score(&met_.counts[s * width], static_cast<int>(met_.size[s]));
          met_.exact[s] = exact;
          add_best(exact);
          contenders.push({exact, s, 2});
        } else {
          contenders.push({ceiling(known + unread_, s), s, 1});
        }
      } else {
        if (scored_count_ >= kCandidateBudget) return give_up("too many candidates");
        if (!score_from_text(s)) return give_up("a row's text differs from its index entry or is missing");
        contenders.push({met_.exact[s], s, 2});
      }
    }
    return scored;
  }

  // The statement keeps rows by ascending bm25 (the negated sum) and, for equal values, in
  // the order it met them, which is ascending row id.
  static std::vector<std::int64_t> in_statement_order(std::vector<Scored> scored) {
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.rowid < b.rowid;
    });
    std::vector<std::int64_t> ids;
    ids.reserve(scored.size());
    for (const auto& s : scored) ids.push_back(s.rowid);
    return ids;
  }

  sqlite3* db_;
  const IndexShape& index_;
  std::size_t wanted_;  // rows to rank for sure: four, or more when a cap may drop some
  RankingTrace& trace_;
  const RankingOptions& options_;

  // The index.
  fts5_api* api_ = nullptr;
  std::optional<Tokenizer> tokenizer_;
  std::string index_state_;
  std::optional<std::string> counts_key_;  // nullopt: nothing is kept for this wiki
  std::int64_t row_total_ = 0;
  std::int64_t token_total_ = 0;
  std::int64_t half_ = 0;
  double average_ = 0;
  std::optional<FtsSegments> segments_;
  std::optional<std::pair<std::int64_t, std::int64_t>> row_range_;
  DecodeBudget budget_{0};  // entries the pages may still give, set with the totals

  // The terms.
  std::vector<Group> groups_;
  std::vector<Phrase> phrases_;
  std::vector<std::optional<std::vector<TermRow>>> decoded_;  // lists read while counting, kept for reading

  // Statements, made when first needed.
  StatementHandle counter_;
  StatementHandle bounded_counter_;
  StatementHandle collect_;  // only when a term is read through FTS5
  StatementHandle text_;
  StatementHandle length_;

  // The rows.
  RowsMet met_;
  std::vector<double> best_;  // the `wanted_` best exact sums so far, best first
  std::size_t scored_count_ = 0;
  double unread_ = 0;  // the sum of the bounds of the terms not read
  std::vector<std::size_t> order_of_bound_;
  std::vector<std::int32_t> found_;  // a row's counts of the terms in its text
  std::vector<double> phrase_idf_;          // scratch of exact_score
  std::vector<std::int32_t> phrase_counts_;
};

}  // namespace

void forget_term_counts() {
  std::lock_guard lock(counts_mutex());
  counts_by_wiki().clear();
}

std::optional<std::vector<std::int64_t>> ranked_chunk_ids(Connection& connection, std::string_view match_expression,
                                                          RankingTrace* trace, const RankingOptions& options) {
  return ranked_chunk_ids(connection, classic_index(), 4, match_expression, trace, options);
}

const IndexShape& classic_index() {
  static const IndexShape shape{
      "chunks_fts",
      "CREATE VIRTUAL TABLE chunks_fts USING fts5(content, content='chunks', content_rowid='id', "
      "tokenize='unicode61 remove_diacritics 2')",
      "unicode61",
      {"remove_diacritics", "2"},
      true,
      {1},
      "SELECT content FROM chunks WHERE id=?1"};
  return shape;
}

std::optional<std::vector<std::int64_t>> ranked_chunk_ids(Connection& connection, const IndexShape& index,
                                                          std::size_t wanted, std::string_view match_expression,
                                                          RankingTrace* trace, const RankingOptions& options) {
  RankingTrace local;
  if (!trace) trace = &local;
  *trace = RankingTrace{};
  auto ids = Ranking(connection.handle(), index, wanted, *trace, options).run(match_expression);
  if (!ids) {
    trace->declined = std::move(ids.error());
    return std::nullopt;
  }
  return std::move(*ids);
}

}  // namespace corvia::database
