#include "database/retrieval_fast.hpp"

#include "database/fts_segments.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The index as the wiki schema declares it. Another declaration (other tokenizer options,
// a prefix index, more columns) means other token rules: no shortcut then.
constexpr std::string_view kIndexDeclaration =
    "CREATE VIRTUAL TABLE chunks_fts USING fts5(content, content='chunks', content_rowid='id', "
    "tokenize='unicode61 remove_diacritics 2')";

// FTS5 keeps its row and token totals in record 1 and the list of its segments, rewritten
// on every change to the index, in record 10 of the %_data table.
constexpr std::int64_t kAveragesRecord = 1;
constexpr std::int64_t kStructureRecord = 10;

// bm25's constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Work limits: beyond them the statement itself is as good a choice.
constexpr std::size_t kMaxPhrases = 64;
constexpr std::int64_t kRowBudget = 1'500'000;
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

// The words of an expression written as "word"* joined by " OR ", as fts_query writes it.
std::optional<std::vector<std::string_view>> parse_terms(std::string_view expression) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  if (expression.empty()) return std::nullopt;
  for (;;) {
    if (i >= expression.size() || expression[i] != '"') return std::nullopt;
    const std::size_t close = expression.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    if (close + 1 >= expression.size() || expression[close + 1] != '*') return std::nullopt;
    words.push_back(expression.substr(i + 1, close - i - 1));
    i = close + 2;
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
  static std::optional<Tokenizer> create(fts5_api* api) {
    void* context = nullptr;
    fts5_tokenizer methods{};
    if (api->xFindTokenizer(api, "unicode61", &context, &methods) != SQLITE_OK || !methods.xCreate) return std::nullopt;
    const char* arguments[] = {"remove_diacritics", "2"};
    Fts5Tokenizer* made = nullptr;
    if (methods.xCreate(context, arguments, 2, &made) != SQLITE_OK || !made) return std::nullopt;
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
    ++instances;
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
StatementHandle collect_statement(sqlite3* db, fts5_api* api) {
  constexpr std::string_view sql = "SELECT corvia_collect(chunks_fts, ?1) FROM chunks_fts WHERE chunks_fts MATCH ?2 LIMIT 1";
  if (auto statement = prepare(db, sql)) return statement;
  if (api->xCreateFunction(api, kCollectFunction, nullptr, collect_row, nullptr) != SQLITE_OK) return nullptr;
  return prepare(db, sql);
}

// ---- term row counts kept between searches -------------------------------------------

struct TermCounts {
  std::string index_state;
  std::unordered_map<std::string, std::int64_t> rows;  // by folded token
};

std::mutex& counts_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<std::string, TermCounts>& counts_by_file() {
  static std::unordered_map<std::string, TermCounts> counts;
  return counts;
}
constexpr std::size_t kMaxKeptCounts = 200'000;

std::optional<std::int64_t> kept_count(const std::string& file, const std::string& state, const std::string& token) {
  std::lock_guard lock(counts_mutex());
  auto& all = counts_by_file();
  const auto it = all.find(file);
  if (it == all.end() || it->second.index_state != state) return std::nullopt;
  const auto found = it->second.rows.find(token);
  if (found == it->second.rows.end()) return std::nullopt;
  return found->second;
}

void keep_count(const std::string& file, const std::string& state, const std::string& token, std::int64_t rows) {
  std::lock_guard lock(counts_mutex());
  auto& entry = counts_by_file()[file];
  if (entry.index_state != state || entry.rows.size() >= kMaxKeptCounts) {
    entry.index_state = state;
    entry.rows.clear();
  }
  entry.rows[token] = rows;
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

// One distinct token of the expression: the phrases written with it share its rows.
struct Group {
  std::string token;
  std::string_view word;  // as written in the expression, for the term's own query
  std::int64_t rows = 0;  // or kAtLeastHalf
  double bound = 0;  // above the sum of its phrases' contributions to any row
  bool read = false;
};

// bm25's sum for one row, phrase by phrase in the order of the expression, each term
// written as bm25 writes it so that every rounding is the same. A phrase absent from the
// row adds an exact zero there, so it is skipped here.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
double bm25_sum(const std::vector<Phrase>& phrases, const std::int32_t* counts, int size, double average) {
  const double k1 = kK1;
  const double b = kB;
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

struct Declined {
  RankingTrace* trace;
  std::nullopt_t operator()(std::string why) const {
    if (trace) trace->declined = std::move(why);
    return std::nullopt;
  }
};

}  // namespace

void forget_term_counts() {
  std::lock_guard lock(counts_mutex());
  counts_by_file().clear();
}

std::optional<std::vector<std::int64_t>> ranked_chunk_ids(Connection& connection, std::string_view match_expression,
                                                          RankingTrace* trace) {
  RankingTrace local;
  if (!trace) trace = &local;
  *trace = RankingTrace{};
  const Declined decline{trace};
  sqlite3* db = connection.handle();

  const auto words = parse_terms(match_expression);
  if (!words) return decline("expression of another shape");

  {
    auto declaration = prepare(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='chunks_fts'");
    if (!declaration || sqlite3_step(declaration.get()) != SQLITE_ROW) return decline("no index table");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(declaration.get(), 0));
    if (!text || std::string_view(text) != kIndexDeclaration) return decline("index declared differently");
  }

  fts5_api* api = fts5_of(db);
  if (!api) return decline("no FTS5 interface");
  const auto tokenizer = Tokenizer::create(api);
  if (!tokenizer) return decline("no tokenizer");

  // The state of the index, and its row and token totals.
  std::string index_state;
  std::vector<unsigned char> structure;
  std::int64_t row_total = 0;
  std::int64_t token_total = 0;
  {
    auto records = prepare(db, "SELECT id, block FROM chunks_fts_data WHERE id IN (1, 10) ORDER BY id");
    if (!records) return decline("index records unreadable");
    int seen = 0;
    while (sqlite3_step(records.get()) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(records.get(), 0);
      const auto* block = static_cast<const unsigned char*>(sqlite3_column_blob(records.get(), 1));
      const int bytes = sqlite3_column_bytes(records.get(), 1);
      index_state += std::to_string(id) + ":" + std::to_string(bytes) + ":";
      if (block) index_state.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(bytes));
      if (id == kStructureRecord && block) structure.assign(block, block + bytes);
      if (id == kAveragesRecord && block) {
        const unsigned char* at = block;
        std::uint64_t rows = 0;
        std::uint64_t tokens = 0;
        if (!read_varint(at, block + bytes, rows) || !read_varint(at, block + bytes, tokens)) {
          return decline("index totals unreadable");
        }
        row_total = static_cast<std::int64_t>(rows);
        token_total = static_cast<std::int64_t>(tokens);
      }
      seen += id == kAveragesRecord || id == kStructureRecord ? 1 : 0;
    }
    if (seen != 2 || row_total <= 0) return decline("index records missing");
  }
  const double average = static_cast<double>(token_total) / static_cast<double>(row_total);
  // Counts are kept per file: its name, and its identity on disk so that a wiki deleted and
  // made again under the same name never meets the counts of the old one.
  std::string file = sqlite3_db_filename(db, "main") ? sqlite3_db_filename(db, "main") : "";
  {
    struct stat status {};
    if (file.empty() || ::stat(file.c_str(), &status) != 0) return decline("database file unknown");
    file += ":" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }

  // Phrases and their tokens.
  std::vector<Group> groups;
  std::vector<Phrase> phrases;
  for (const auto word : *words) {
    std::vector<std::string> tokens;
    bool colocated = false;
    const bool ok = tokenizer->tokenize(word, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX,
                                        [&](std::string_view token, bool with_previous) {
                                          tokens.emplace_back(token);
                                          colocated = colocated || with_previous;
                                        });
    if (!ok) return decline("tokenizer failed");
    if (tokens.size() != 1 || colocated || tokens[0].empty()) return decline("a term is not one token");
    std::size_t g = 0;
    while (g < groups.size() && groups[g].token != tokens[0]) ++g;
    if (g == groups.size()) groups.push_back(Group{tokens[0], word});
    phrases.push_back(Phrase{g, 0});
  }

  // Row counts, as bm25 gets them: the rows that match each phrase on its own. A short
  // prefix gathers many words whose row lists FTS5 merges before it can count them; when
  // the word itself is in at least half of the rows, so is the prefix, and bm25 gives any
  // such term the same idf whatever the exact count, which then is not needed.
  auto counter = prepare(db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1");
  auto bounded_counter =
      prepare(db, "SELECT count(*) FROM (SELECT 1 FROM chunks_fts WHERE chunks_fts MATCH ?1 LIMIT ?2)");
  if (!counter || !bounded_counter) return decline("count statement");
  const std::int64_t half = (row_total + 1) / 2;
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto phase = Clock::now();
  // The index's pages are read directly where their layout is the known one
  // (CORVIA_RETRIEVAL_PAGES=0 goes through FTS5 for every term, to compare the two).
  const char* pages_setting = std::getenv("CORVIA_RETRIEVAL_PAGES");
  auto segments = pages_setting && std::string_view(pages_setting) == "0"
                      ? std::nullopt
                      : FtsSegments::open(db, "chunks_fts", structure.data(), static_cast<int>(structure.size()));
  // The range of chunk ids, for the arrays indexed by them.
  std::optional<std::pair<std::int64_t, std::int64_t>> row_range;
  {
    auto ends = prepare(db, "SELECT (SELECT min(id) FROM chunks), (SELECT max(id) FROM chunks)");
    if (ends && sqlite3_step(ends.get()) == SQLITE_ROW && sqlite3_column_type(ends.get(), 0) == SQLITE_INTEGER) {
      row_range.emplace(sqlite3_column_int64(ends.get(), 0), sqlite3_column_int64(ends.get(), 1));
    }
  }
  if (segments && row_range) segments->set_row_range(row_range->first, row_range->second);
  // Rows read from the pages to count a term, kept for reading the term later.
  std::vector<std::optional<std::vector<TermRow>>> decoded_rows(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Group& group = groups[g];
    if (const auto kept = kept_count(file, index_state, group.token)) {
      group.rows = *kept;
      continue;
    }
    if (segments) {
      if (group.token.size() <= kShortPrefixBytes) {
        const auto whole = segments->rows_of_token(group.token);
        if (whole && static_cast<std::int64_t>(whole->size()) >= half) {
          group.rows = kAtLeastHalf;
          ++trace->terms_counted;
          keep_count(file, index_state, group.token, group.rows);
          continue;
        }
      }
      decoded_rows[g] = segments->rows_with_prefix(group.token);
      if (decoded_rows[g]) {
        group.rows = static_cast<std::int64_t>(decoded_rows[g]->size());
        ++trace->terms_counted;
        keep_count(file, index_state, group.token, group.rows);
        continue;
      }
    }
    if (group.token.size() <= kShortPrefixBytes) {
      const std::string word = "\"" + std::string(group.word) + "\"";
      sqlite3_reset(bounded_counter.get());
      sqlite3_bind_text(bounded_counter.get(), 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
      sqlite3_bind_int64(bounded_counter.get(), 2, half);
      if (sqlite3_step(bounded_counter.get()) != SQLITE_ROW) return decline("count failed");
      if (sqlite3_column_int64(bounded_counter.get(), 0) >= half) {
        group.rows = kAtLeastHalf;
        ++trace->terms_counted;
        keep_count(file, index_state, group.token, group.rows);
        continue;
      }
    }
    const std::string term = "\"" + std::string(group.word) + "\"*";
    sqlite3_reset(counter.get());
    sqlite3_bind_text(counter.get(), 1, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
    if (sqlite3_step(counter.get()) != SQLITE_ROW) return decline("count failed");
    group.rows = sqlite3_column_int64(counter.get(), 0);
    ++trace->terms_counted;
    keep_count(file, index_state, group.token, group.rows);
  }
  // A term in no row is known everywhere: zero, which the text of a scored row must confirm.
  for (auto& group : groups) group.read = group.rows == 0;
  for (auto& phrase : phrases) {
    const std::int64_t hits = groups[phrase.group].rows;
    double idf = hits == kAtLeastHalf ? 0.0 : std::log((row_total - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    phrase.idf = idf;
    groups[phrase.group].bound += idf * (kK1 + 1.0);
  }

  trace->counting_ms = since(phase);
  phase = Clock::now();

  // Rarest terms first: they carry the largest bounds and the shortest row lists.
  std::vector<std::size_t> order;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].rows != 0) order.push_back(g);
  }
  if (order.empty()) return std::vector<std::int64_t>{};
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return groups[a].bound > groups[b].bound; });

  // Made only when a term is read through FTS5 (the pages cover every term of a known index).
  StatementHandle collect;
  auto text = prepare(db, "SELECT content FROM chunks WHERE id=?1");
  auto length = prepare(db, "SELECT sz FROM chunks_fts_docsize WHERE id=?1");
  if (!text || !length) return decline("statements");

  // Every row met so far has a slot: its counts of the terms read (from the index), a
  // bound of its score over those terms, and once scored its exact counts and score.
  const std::size_t width = groups.size();
  SlotIndex slot_of;
  if (row_range) slot_of.prepare(row_range->first, row_range->second, row_total);
  std::vector<std::int64_t> slot_rowid;
  std::vector<std::int32_t> counts;  // width per slot
  std::vector<std::int64_t> slot_size;  // the row's length, -1 until read
  std::vector<double> bound;  // of the sum over the terms read (exact over them once the length is known)
  std::vector<double> exact;         // the bm25 sum once scored, else -1
  std::size_t scored_count = 0;
  std::vector<double> best;  // the four best exact sums so far, best first

  // Scores a row exactly: its length from the index, its counts of every term from its own
  // text tokenized as the index tokenized it; the counts read from the index must agree.
  // The row's length as the index keeps it (what bm25 reads): one count per column.
  const auto indexed_size = [&](std::int64_t rowid) -> std::optional<std::uint64_t> {
    sqlite3_reset(length.get());
    sqlite3_bind_int64(length.get(), 1, rowid);
    if (sqlite3_step(length.get()) != SQLITE_ROW) return std::nullopt;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(length.get(), 0));
    const unsigned char* at = blob;
    std::uint64_t size = 0;
    if (!blob || !read_varint(at, blob + sqlite3_column_bytes(length.get(), 0), size)) return std::nullopt;
    if (at != blob + sqlite3_column_bytes(length.get(), 0)) return std::nullopt;  // one column only
    return size;
  };
  std::vector<std::int32_t> found(width);
  const auto score_row = [&](std::size_t s) -> bool {
    const auto size_in_index = indexed_size(slot_rowid[s]);
    if (!size_in_index) return false;
    const std::uint64_t size_kept = *size_in_index;
    sqlite3_reset(text.get());
    sqlite3_bind_int64(text.get(), 1, slot_rowid[s]);
    if (sqlite3_step(text.get()) != SQLITE_ROW) return false;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(text.get(), 0));
    const int text_bytes = sqlite3_column_bytes(text.get(), 0);
    if (!bytes) return false;
    std::fill(found.begin(), found.end(), 0);
    std::uint64_t size = 0;
    bool too_long = false;
    const bool ok = tokenizer->tokenize(std::string_view(bytes, static_cast<std::size_t>(text_bytes)),
                                        FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token, bool colocated) {
                                          if (!colocated || size == 0) ++size;
                                          if (token.size() > static_cast<std::size_t>(kMaxTokenBytes)) too_long = true;
                                          for (std::size_t g = 0; g < width; ++g) {
                                            if (token.starts_with(groups[g].token)) ++found[g];
                                          }
                                        });
    if (!ok || too_long || size != size_kept) return false;
    for (std::size_t g = 0; g < width; ++g) {
      std::int32_t& known = counts[s * width + g];
      if (groups[g].read && known != found[g]) return false;
      known = found[g];
    }
    exact[s] = bm25_sum(phrases, &counts[s * width], static_cast<int>(size), average);
    ++scored_count;
    best.insert(std::upper_bound(best.begin(), best.end(), exact[s], std::greater<>()), exact[s]);
    if (best.size() > 4) best.pop_back();
    return true;
  };

  double unread = 0;
  std::size_t next = 0;
  std::vector<std::size_t> order_of_bound;
  for (;;) {
    const std::size_t g = order[next++];
    const std::int64_t expected = groups[g].rows == kAtLeastHalf ? row_total : groups[g].rows;
    if (static_cast<std::int64_t>(trace->rows_read) + expected > kRowBudget) return decline("too many rows");
    Collector collector;
    collector.with_size = expected <= kSizedRows;
    collector.rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected, 0)));
    std::optional<std::vector<TermRow>> decoded = std::move(decoded_rows[g]);
    if (!decoded && segments) decoded = segments->rows_with_prefix(groups[g].token);
    if (decoded) {
      // Straight from the index's pages; the lengths of short lists from the index too.
      for (const auto& row : *decoded) {
        int size = -1;
        if (collector.with_size) {
          const auto kept = indexed_size(row.rowid);
          if (!kept) return decline("a row without its length");
          size = static_cast<int>(*kept);
        }
        collector.rows.push_back({row.rowid, row.count, size});
      }
      ++trace->terms_decoded;
    } else {
      if (!collect) collect = collect_statement(db, api);
      if (!collect) return decline("statements");
      const std::string term = "\"" + std::string(groups[g].word) + "\"*";
      sqlite3_reset(collect.get());
      sqlite3_bind_pointer(collect.get(), 1, &collector, kCollectorType, nullptr);
      sqlite3_bind_text(collect.get(), 2, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(collect.get())) == SQLITE_ROW) {
      }
      sqlite3_reset(collect.get());
      if (rc != SQLITE_DONE) return decline("collect failed");
      if (collector.row_total != row_total || collector.token_total != token_total) return decline("totals disagree");
    }
    if (groups[g].rows == kAtLeastHalf ? static_cast<std::int64_t>(collector.rows.size()) < half
                                       : static_cast<std::int64_t>(collector.rows.size()) != groups[g].rows) {
      return decline("row count changed");
    }
    // The most a count can add to a row whatever its length (the length only lowers it).
    std::vector<double> by_count;
    const auto count_bound = [&](std::int32_t count) {
      if (static_cast<std::size_t>(count) < by_count.size() && by_count[count] >= 0) return by_count[count];
      const double f = count;
      double sum = 0;
      for (const auto& phrase : phrases) {
        if (phrase.group == g) sum += phrase.idf * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB)));
      }
      if (static_cast<std::size_t>(count) >= by_count.size()) by_count.resize(static_cast<std::size_t>(count) + 1, -1);
      by_count[count] = sum;
      return sum;
    };
    slot_of.reserve(slot_rowid.size() + collector.rows.size());
    slot_rowid.reserve(slot_rowid.size() + collector.rows.size());
    slot_size.reserve(slot_rowid.capacity());
    bound.reserve(slot_rowid.capacity());
    exact.reserve(slot_rowid.capacity());
    counts.reserve(slot_rowid.capacity() * width);
    std::vector<bool> met(slot_rowid.size(), false);
    for (const auto& row : collector.rows) {
      const auto [slot, added] = slot_of.find_or_add(row.rowid, slot_rowid.size());
      if (added) {
        slot_rowid.push_back(row.rowid);
        slot_size.push_back(-1);
        counts.resize(counts.size() + width, 0);
        bound.push_back(0);
        exact.push_back(-1);
      } else {
        met[slot] = true;
      }
      if (exact[slot] >= 0) {
        // Scored already from its text: the index must agree with what the text said.
        if (counts[slot * width + g] != row.count) return decline("a chunk's text differs from its index entry");
        continue;
      }
      counts[slot * width + g] = row.count;
      if (row.size >= 0) {
        if (slot_size[slot] >= 0 && slot_size[slot] != row.size) return decline("row sizes disagree");
        slot_size[slot] = row.size;
      }
      if (slot_size[slot] >= 0) {
        bound[slot] = bm25_sum(phrases, &counts[slot * width], static_cast<int>(slot_size[slot]), average);
      } else {
        bound[slot] += count_bound(row.count);
      }
    }
    // A row scored from its text but absent from this term's rows must not hold the term.
    for (std::size_t s = 0; s < met.size(); ++s) {
      if (exact[s] >= 0 && !met[s] && counts[s * width + g] != 0) {
        return decline("a chunk's text differs from its index entry");
      }
    }
    trace->rows_read += collector.rows.size();
    ++trace->terms_read;
    groups[g].read = true;
    // Summed afresh rather than reduced, so that no rounding is left over.
    unread = 0;
    for (std::size_t k = next; k < order.size(); ++k) unread += groups[order[k]].bound;

    // The fourth best exact score is what the rows not met must stay below: score the rows
    // with the highest bounds to raise it.
    order_of_bound.resize(slot_rowid.size());
    for (std::size_t s = 0; s < order_of_bound.size(); ++s) order_of_bound[s] = s;
    const std::size_t probe = std::min<std::size_t>(order_of_bound.size(), kProbeRows);
    std::partial_sort(order_of_bound.begin(), order_of_bound.begin() + static_cast<std::ptrdiff_t>(probe),
                      order_of_bound.end(), [&](std::size_t a, std::size_t b) { return bound[a] > bound[b]; });
    for (std::size_t k = 0; k < probe; ++k) {
      const std::size_t s = order_of_bound[k];
      if (exact[s] < 0 && !score_row(s)) return decline("a row's text differs from its index entry or is missing");
    }
    if (next == order.size()) break;
    if (best.size() == 4 && certainly_below(unread, best[3])) {
      // The rows not met are out. Reading the next term anyway pays when it is cheaper than
      // scoring from their text the rows met that its bound still keeps in contention.
      const Group& upcoming = groups[order[next]];
      const std::int64_t upcoming_rows = upcoming.rows == kAtLeastHalf ? row_total : upcoming.rows;
      std::int64_t open = 0;
      for (std::size_t s = 0; s < slot_rowid.size(); ++s) {
        if (exact[s] < 0 && !certainly_below(bound[s] + unread, best[3])) ++open;
      }
      // A term in half of the rows adds at most a few millionths: reading it never pays.
      if (upcoming.rows == kAtLeastHalf || upcoming_rows > kExtraReadRows || open <= kCheapTextRows ||
          open * kTextCostInRows <= upcoming_rows ||
          static_cast<std::int64_t>(trace->rows_read) + upcoming_rows > kRowBudget) {
        break;
      }
    }
  }
  trace->terms_unread = order.size() - next;
  trace->collecting_ms = since(phase);
  phase = Clock::now();

  // Every row met that could still reach the fourth best score, highest bound first, until
  // the bounds fall below the fourth exact score. A bound is made tighter in two steps:
  // first with the row's length from the index (cheap), then from the row's text (exact).
  struct Contender {
    double high;
    std::size_t slot;
    int stage;  // 0: bound without the length, 1: with the length, 2: exact
    bool operator<(const Contender& other) const { return high < other.high; }
  };
  std::priority_queue<Contender> contenders;
  for (std::size_t s = 0; s < slot_rowid.size(); ++s) {
    if (exact[s] >= 0) {
      contenders.push({exact[s], s, 2});
    } else if (best.size() < 4 || !certainly_below(bound[s] + unread, best[3])) {
      contenders.push({bound[s] + unread, s, slot_size[s] >= 0 ? 1 : 0});
    }
  }
  struct Scored {
    double score;
    std::int64_t rowid;
  };
  std::vector<Scored> scored;
  while (!contenders.empty()) {
    const Contender top = contenders.top();
    if (best.size() == 4 && certainly_below(top.high, best[3])) break;
    contenders.pop();
    const std::size_t s = top.slot;
    if (top.stage == 2) {
      scored.push_back({exact[s], slot_rowid[s]});
    } else if (top.stage == 0 || unread == 0) {
      if (slot_size[s] < 0) {
        const auto size = indexed_size(slot_rowid[s]);
        if (!size) return decline("a row without its length");
        slot_size[s] = static_cast<std::int64_t>(*size);
      }
      const double known = bm25_sum(phrases, &counts[s * width], static_cast<int>(slot_size[s]), average);
      if (unread == 0) {
        // Every term read: this is the row's bm25 sum.
        exact[s] = known;
        best.insert(std::upper_bound(best.begin(), best.end(), known, std::greater<>()), known);
        if (best.size() > 4) best.pop_back();
        contenders.push({known, s, 2});
      } else {
        contenders.push({known + unread, s, 1});
      }
    } else {
      if (scored_count >= kCandidateBudget) return decline("too many candidates");
      if (!score_row(s)) return decline("a row's text differs from its index entry or is missing");
      contenders.push({exact[s], s, 2});
    }
  }
  trace->candidates = scored_count;
  trace->scoring_ms = since(phase);

  // The statement keeps rows by ascending bm25 (the negated sum) and, for equal values, in
  // the order it met them, which is ascending row id.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rowid < b.rowid;
  });
  std::vector<std::int64_t> ids;
  ids.reserve(scored.size());
  for (const auto& s : scored) ids.push_back(s.rowid);
  return ids;
}

}  // namespace corvia::database
