// The retrieval step of a question on a wiki of 1,000,000 passages of Italian-like text, for
// 1,000 generated questions, in both rankings: the classic one (match expression + index
// search) and the default Italian one (retrieve with RankingRecipe{}: the stemmed index).
//
// Goals: the 99th percentile under 100 ms for each ranking, with the passages of its
// reference statement on every question; the classic statement within 1.2x of the sqlite3
// program running it on the same database.
//
// How the two sides are compared. Every question is run by this program and, right
// after, by a long-lived `sqlite3` process, so that load from other users of the machine
// falls on both alike. For sqlite3 the expression is bound beforehand with `.param set ?1`
// (not timed), then the statement text is written to its standard input followed by a
// `.print` marker, and the time runs until the marker comes back: it covers reading the
// statement, preparing, stepping and printing the rows. sqlite3's own `.timer` figure
// (prepare and step, millisecond resolution) is reported beside it. This program's time
// covers what a question costs here: fts_query, opening the connection, preparing,
// stepping, building the passages with excerpts and note paths, and closing. The whole
// database file is read once first so that neither side pays for the disk. The rows
// printed by sqlite3 are compared with ours for every question.
//
// The statement forms measured besides the one in use: the join ordered by bm25 or by
// rank, and FTS5 as a driving subquery that ranks and limits before the joins (by bm25 or
// by rank). A form may replace the one in use only if it gives identical passages in
// identical order for every question; every form's passages are compared with those of
// the form in use. By default only the form in use also runs in sqlite3 (--shell).
//
// search_index itself (the shortcut that ranks without scoring every matching row, with the
// statement when the shortcut declines) runs after the statement on every question, and its
// passages are compared with the statement's. Its row counts of terms are kept between
// questions, as in the application (under the wiki's identity, which list_wikis draws for a
// wiki generated before there were identities); --cold forgets them before every question.
// Its canary, FTS5's count of the rarest term, is timed apart and counted when it disagrees.
//
// The Italian ranking, on every question after the classic one: its reference first (a
// connection opened, ranking_expression and run_search with ranking_statement, as one time),
// then retrieve(root, text, RankingRecipe{}) (the shortcut on the stemmed index, the statement
// when it declines; its kept counts and --cold as above), whose passages must be the
// reference's. Why it declined is counted from its trace. The reference scores every matching
// row and places each in its document, so this part of a full run takes its time.
//
// The text is drawn from bench/common/italian_text.hpp (a Zipf law over the stems the index
// sees, stop words among the common words); the questions fill their slots with words that
// are not stop words, and the first few are printed with both rankings' expressions.
//
// The database is generated once under build/bench-data/retrieval, through the wiki's own
// schema (its triggers fill both indexes), and reused while its marker names this version of
// the text and of its vocabulary (which follows the index's stemmer); the milliseconds of every run go to last-run.csv beside it, the expressions of
// both rankings to expressions.txt.
//   bench-retrieval [--questions N] [--passages N] [--shell in-use|all|KEY,KEY...] [--in-use-only]
//                   [--ranking both|classic|italian] [--cold] [--shortcut-only]
// Another passage count than 1,000,000 gets a database of its own (for trying the program).
//
//   bench-retrieval --migrate DIR
// How long a large wiki made before the stemmed index takes to gain it: DIR is the data folder
// of an older bench-retrieval (its registry.sqlite3 and wikis/, for instance one built from a
// commit before the stemmed index). Its wiki's database is copied into a fresh wiki of a
// scratch registry under build/bench-data/migration (DIR is left as it is, so the run can be
// repeated). Listing the wikis through the registry is timed (it leaves the index alone), then
// initialize_wiki, which the wiki's first reader calls (its history, a question) and which adds
// the stemmed index and fills it from every passage, in one write transaction; the file's size
// before and after is printed beside it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../common/generated_wiki.hpp"
#include "../common/italian_text.hpp"
#include "database/italian_words.hpp"
#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"

using namespace corvia;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPassages = 1'000'000;
constexpr int kQuestions = 1000;
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench-retrieval: %s\n", what.c_str());
    std::exit(1);
  }
}

// ---- questions ------------------------------------------------------------------------

// Question shapes as people type them: question words, function words and "{}" for a
// content word drawn from the same word frequencies as the passages.
const std::vector<std::string>& shapes() {
  static const std::vector<std::string> s = {
      "Quali sono le {} del {}?",
      "Che cosa prevede il {} per la {}?",
      "Come si calcola la {} nel {} di {}?",
      "Dove si trova il {} della {}?",
      "Chi ha firmato il {} con il {}?",
      "Quando scade il {} della {}?",
      "Dimmi tutto sul {} e sulla {}",
      "Qual \xC3\xA8 la differenza tra {} e {}?",
      "Perch\xC3\xA9 il {} non \xC3\xA8 stato {}?",
      "Fammi un riassunto del {} sul {} e {}",
      "{} {}?",
      "Cosa dice il documento sulla {} dei {} per il {}?",
      "Ci sono {} o {} nella {} del {}?",
      "In quale {} si parla di {} e di {} con {}?",
      "{}",
      "Mi spieghi l'{} dell'{} e la {}?",
  };
  return s;
}

const std::vector<std::string>& follow_up_shapes() {
  static const std::vector<std::string> s = {"E la {}?", "E per il {}?", "Anche nel {}?", "E i {} del {}?",
                                             "Perch\xC3\xA9?"};
  return s;
}

// A word of the text that is not a stop word of the stemmed index (the slots of a question
// stand for what is asked about; its function words are in the shape).
std::string content_word(bench::ItalianText& text) {
  for (;;) {
    const std::string& w = text.word();
    if (!database::is_stop_word(database::fold_word(w))) return w;
  }
}

std::string fill(const std::string& shape, bench::ItalianText& text) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape.compare(i, 2, "{}") == 0) {
      out += content_word(text);
      ++i;
    } else {
      out += shape[i];
    }
  }
  return out;
}

struct Question {
  std::string question;
  std::vector<database::ChatTurn> history;
};

std::vector<Question> make_questions(int count) {
  // Same seed as the passages, so that word ranks agree; then a stream of its own.
  bench::ItalianText text;
  text.random().seed(7001);
  auto& random = text.random();
  std::uniform_int_distribution<std::size_t> shape(0, shapes().size() - 1), follow(0, follow_up_shapes().size() - 1);
  std::uniform_int_distribution<int> coin(0, 99), turns(1, 4);
  std::vector<Question> out;
  for (int i = 0; i < count; ++i) {
    Question q;
    if (!out.empty() && coin(random) < 35) {
      // A follow-up: earlier questions are its history, one of them without an answer.
      q.question = fill(follow_up_shapes()[follow(random)], text);
      const int n = std::min<int>(turns(random), static_cast<int>(out.size()));
      for (int k = n; k > 0; --k) {
        database::ChatTurn turn{"t" + std::to_string(k), out[out.size() - static_cast<std::size_t>(k)].question,
                                database::ChatAnswer{"risposta", {}, false}, std::nullopt, "2025-01-01T00:00:00Z"};
        if (k == 2) {
          turn.answer.reset();
          turn.error = "LM Studio non risponde";
        }
        q.history.push_back(std::move(turn));
      }
    } else {
      q.question = fill(shapes()[shape(random)], text);
    }
    out.push_back(std::move(q));
  }
  return out;
}

// ---- the sqlite3 program --------------------------------------------------------------

class SqliteShell {
 public:
  explicit SqliteShell(const std::filesystem::path& database) {
    int in[2], out[2];
    check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Line-buffered output, so that each marker arrives as soon as it is printed.
      const std::string db = database.string();
      ::execl("/usr/bin/stdbuf", "stdbuf", "-oL", "/usr/bin/sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    send(".timer on\n.print @@READY\n");
    check(read_until("@@READY\n").has_value(), "sqlite3 did not start");
  }
  ~SqliteShell() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  struct Run {
    double wall_ms = 0;
    double timer_ms = 0;
    std::string rows;
  };

  Run run(const std::string& statement, const std::string& expression) {
    // The expression holds no single quote: apostrophes end words.
    send(".param set ?1 '" + expression + "'\n.print @@READY\n");
    auto ready = read_until("@@READY\n");
    check(ready.has_value() && ready->empty(), "sqlite3 .param set: " + ready.value_or(""));
    const std::string input = statement + ";\n.print @@END\n";
    const auto start = Clock::now();
    send(input);
    auto output = read_until("@@END\n");
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    check(output.has_value(), "sqlite3 ended");
    Run r;
    r.wall_ms = wall;
    const auto timer = output->rfind("Run Time: real ");
    check(timer != std::string::npos, "no .timer line in: " + *output);
    r.timer_ms = std::strtod(output->c_str() + timer + 15, nullptr) * 1000.0;
    r.rows = output->substr(0, timer);
    return r;
  }

 private:
  void send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      check(n > 0, "write to sqlite3");
      done += static_cast<std::size_t>(n);
    }
  }
  std::optional<std::string> read_until(const std::string& marker) {
    for (;;) {
      const auto at = buffer_.find(marker);
      if (at != std::string::npos) {
        std::string before = buffer_.substr(0, at);
        buffer_.erase(0, at + marker.size());
        return before;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// What sqlite3 prints for our rows in its default list mode.
std::string shell_rows(const std::vector<database::SourceChunk>& found) {
  std::string out;
  for (const auto& c : found) {
    const auto at = c.wiki_path.rfind("source-");
    const std::string id = c.wiki_path.substr(at + 7, c.wiki_path.size() - at - 7 - 3);
    out += c.document_name + "|" + c.document_path + "|" + (c.page ? std::to_string(*c.page) : "") + "|" +
           c.section.value_or("") + "|" + c.content + "|" + id + "\n";
  }
  return out;
}

// ---- figures --------------------------------------------------------------------------

struct Series {
  std::string label;
  std::vector<double> ms;
  double median() const { return at(0.5); }
  double p90() const { return at(0.9); }
  double p99() const { return at(0.99); }
  double at(double q) const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5);
    return s[std::min(i, s.size() - 1)];
  }
  double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

void print(const Series& s) {
  if (s.ms.empty()) {
    std::printf("  %-58s (none)\n", s.label.c_str());
    return;
  }
  std::printf("  %-58s median %8.2f ms   p90 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", s.label.c_str(), s.median(),
              s.p90(), s.p99(), s.max());
}

// Other users of the machine slow both sides alike, but the absolute figures with them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

void warm_page_cache(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
  }
}

struct Form {
  std::string key;
  std::string name;
  std::string statement;
  bool shell = false;  // also run by the sqlite3 program
};

// The statement forms, the one in use first.
std::vector<Form> forms() {
  const std::string columns = "SELECT d.name, d.original_path, c.page, c.section, c.content, d.id\n";
  const std::string joins = "  JOIN chunks c ON c.id=f.rowid JOIN documents d ON d.id=c.document_id\n";
  std::vector<Form> all = {
      {"join-bm25", "join, ORDER BY bm25(chunks_fts)",
       columns + "  FROM chunks_fts f" + joins + "  WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT 4"},
      {"join-rank", "join, ORDER BY rank",
       columns + "  FROM chunks_fts f" + joins + "  WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT 4"},
      {"sub-bm25", "FTS5 subquery by bm25, then joins",
       columns +
           "  FROM (SELECT rowid, bm25(chunks_fts) AS s FROM chunks_fts WHERE chunks_fts MATCH ?1 "
           "ORDER BY s LIMIT 4) f\n" +
           joins + "  ORDER BY f.s"},
      {"sub-rank", "FTS5 subquery by rank, then joins",
       columns +
           "  FROM (SELECT rowid, rank AS s FROM chunks_fts WHERE chunks_fts MATCH ?1 "
           "ORDER BY rank LIMIT 4) f\n" +
           joins + "  ORDER BY f.s"},
  };
  const auto squeeze = [](const std::string& sql) {
    std::string out;
    for (char c : sql) {
      if (c == '\n' || c == ' ') {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += c;
      }
    }
    return out;
  };
  const std::string in_use = squeeze(std::string(database::kSearchStatement));
  std::vector<Form> out;
  for (auto& f : all) {
    if (squeeze(f.statement) == in_use) {
      f.name = "in use: " + f.name;
      f.statement = std::string(database::kSearchStatement);
      out.insert(out.begin(), f);
    } else {
      out.push_back(f);
    }
  }
  check(squeeze(out.front().statement) == in_use, "the statement in use is not among the forms");
  return out;
}

// ---- the Italian ranking ---------------------------------------------------------------

// The quoted words of a match expression.
std::size_t term_count(const std::string& expression) {
  return static_cast<std::size_t>(std::count(expression.begin(), expression.end(), '"')) / 2;
}

// The shortcut's work for last-run.csv: counting, canary, collecting and scoring times, terms
// and rows read, rows scored, the canary's two counts and why it declined (12 fields).
std::string trace_fields(const database::RankingTrace& trace) {
  return "," + std::to_string(trace.counting_ms) + "," + std::to_string(trace.canary_ms) + "," +
         std::to_string(trace.collecting_ms) + "," + std::to_string(trace.scoring_ms) + "," +
         std::to_string(trace.terms_read) + "," + std::to_string(trace.terms_decoded) + "," +
         std::to_string(trace.rows_read) + "," + std::to_string(trace.rows_decoded) + "," +
         std::to_string(trace.candidates) + "," + std::to_string(trace.canary_rows) + "," +
         std::to_string(trace.canary_fts5_rows) + ",\"" + trace.declined + "\"";
}

// Their names in the header, each after `prefix`.
std::string trace_columns(const std::string& prefix) {
  std::string out;
  for (const char* name : {"counting_ms", "canary_ms", "collecting_ms", "scoring_ms", "terms_read", "terms_decoded",
                           "rows_read", "rows_decoded", "candidates", "canary_rows", "canary_fts5_rows", "declined"}) {
    out += (out.empty() ? "" : ",") + prefix + name;
  }
  return out;
}

// What one shortcut did over the questions: its times split by whether it answered, why it
// declined, the canary, its rows, and how often its passages were not the reference's.
struct ShortcutFigures {
  Series all;
  Series taken{"  questions the shortcut answered", {}};
  Series declined_ms{"  questions it left to the statement", {}};
  Series canary_ms{"  the canary (FTS5's count of the rarest term)", {}};
  std::map<std::string, std::size_t> declined;
  std::vector<double> rows_read, candidates;
  std::size_t canary_fired = 0, different = 0, worst = 0;
  double worst_ms = 0;

  void add(std::size_t question, double ms, const database::RankingTrace& trace) {
    all.ms.push_back(ms);
    if (trace.canary_fts5_rows >= 0) canary_ms.ms.push_back(trace.canary_ms);
    if (trace.declined.starts_with("canary")) ++canary_fired;
    if (ms > worst_ms) {
      worst_ms = ms;
      worst = question;
    }
    if (!trace.declined.empty()) {
      ++declined[trace.declined];
      declined_ms.ms.push_back(ms);
    } else {
      taken.ms.push_back(ms);
      rows_read.push_back(static_cast<double>(trace.rows_read));
      candidates.push_back(static_cast<double>(trace.candidates));
    }
  }

  void print_all(const std::vector<std::string>& expressions) const {
    print(all);
    if (!taken.ms.empty()) print(taken);
    if (!declined_ms.ms.empty()) print(declined_ms);
    if (!all.ms.empty()) std::printf("  worst question: %zu (%.2f ms): %s\n", worst, worst_ms, expressions[worst].c_str());
    if (!canary_ms.ms.empty()) {
      print(canary_ms);
      std::printf("  the canary ran on %zu questions and disagreed on %zu\n", canary_ms.ms.size(), canary_fired);
    }
    std::printf("  answered by the shortcut: %zu, left to the statement: %zu\n", taken.ms.size(), declined_ms.ms.size());
    for (const auto& [why, n] : declined) std::printf("    %4zu  %s\n", n, why.c_str());
    if (!rows_read.empty()) {
      Series r{"rows read", rows_read}, c{"rows scored exactly", candidates};
      std::printf("  rows read per question: median %.0f, p99 %.0f, max %.0f; rows scored exactly: median %.0f, max %.0f\n",
                  r.median(), r.p99(), r.max(), c.median(), c.max());
    }
  }
};

// ---- the migration of a wiki made before the stemmed index ------------------------------

std::uint64_t database_bytes(const std::filesystem::path& database) {
  std::uint64_t bytes = std::filesystem::file_size(database);
  const std::filesystem::path wal = database.string() + "-wal";
  if (std::filesystem::exists(wal)) bytes += std::filesystem::file_size(wal);
  return bytes;
}

int migrate(const std::filesystem::path& older) {
  // DIR's wiki is found by its folder, not through DIR's registry: listing that would
  // migrate DIR itself.
  std::vector<std::filesystem::path> found;
  if (std::filesystem::is_directory(older / "wikis")) {
    for (const auto& entry : std::filesystem::directory_iterator(older / "wikis")) {
      if (std::filesystem::is_regular_file(entry.path() / database::kIndexDatabaseName)) {
        found.push_back(entry.path() / database::kIndexDatabaseName);
      }
    }
  }
  check(found.size() == 1, "--migrate: " + older.string() + "/wikis must hold exactly one wiki");
  const auto source = found.front();
  const std::filesystem::path source_wal = source.string() + "-wal";
  check(!std::filesystem::exists(source_wal) || std::filesystem::file_size(source_wal) == 0,
        "--migrate: " + source.string() + " has a log not yet checkpointed");

  const auto base = std::filesystem::path(CORVIA_BINARY_DIR) / "bench-data" / "migration";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "wikis");
  const auto registry = base / "registry.sqlite3";
  check(database::initialize_registry(registry).has_value(), "registry");
  auto wiki = database::create_wiki(registry, "Archivio", "Italiano", base / "wikis");
  check(wiki.has_value(), "create wiki");
  const auto database_file = std::filesystem::path(wiki->root_path) / database::kIndexDatabaseName;
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(database_file.string() + suffix);
  std::printf("copying %s into a fresh wiki under %s...\n", source.c_str(), base.c_str());
  std::fflush(stdout);
  std::filesystem::copy_file(source, database_file, std::filesystem::copy_options::overwrite_existing);
  std::int64_t passages = 0;
  {
    auto db = database::Connection::open(database_file);
    check(db.has_value(), "open the copy");
    auto version = database::query_int64(*db, "PRAGMA user_version");
    auto stemmed = database::query_int64(*db, "SELECT count(*) FROM sqlite_master WHERE name='chunks_stem'");
    auto rows = database::query_int64(*db, "SELECT count(*) FROM chunks");
    check(version && stemmed && rows, "read the copy");
    check(*version < database::kWikiSchemaVersion && *stemmed == 0,
          "--migrate: " + source.string() + " has the stemmed index already");
    passages = *rows;
  }
  const auto before = database_bytes(database_file);
  // Both the copy's pages and the log the migration writes are then in the page cache or on
  // their way to the disk in the timed part alike; the copy's own write-back is done first.
  warm_page_cache(database_file);
  ::sync();
  std::printf("load average before: %s", load_average().c_str());
  const auto list_start = Clock::now();
  auto listed = database::list_wikis(registry);
  const double list_seconds = std::chrono::duration<double>(Clock::now() - list_start).count();
  check(listed.has_value() && listed->size() == 1, listed ? "list_wikis" : listed.error().message());
  const auto start = Clock::now();
  auto migrated = database::initialize_wiki(database_file);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  check(migrated.has_value(), migrated ? "" : migrated.error().message());
  const auto again_start = Clock::now();
  auto again = database::initialize_wiki(database_file);
  const double again_seconds = std::chrono::duration<double>(Clock::now() - again_start).count();
  check(again.has_value(), "initialize_wiki again");
  std::printf("load average after: %s", load_average().c_str());
  {
    auto db = database::Connection::open(database_file);
    check(db.has_value(), "open the migrated wiki");
    auto version = database::query_int64(*db, "PRAGMA user_version");
    auto indexed = database::query_int64(*db, "SELECT count(*) FROM chunks_stem_docsize");
    check(version && *version == database::kWikiSchemaVersion, "the wiki was not migrated");
    check(indexed && *indexed == passages, "the stemmed index does not hold every passage");
  }
  const auto after = database_bytes(database_file);
  std::printf("wiki of %lld passages: %.0f MB before, %.0f MB after (%.2fx)\n", static_cast<long long>(passages),
              static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6,
              static_cast<double>(after) / static_cast<double>(before));
  std::printf("listing the wikis: %.2f s; initialize_wiki, which added the stemmed index: %.1f s (%.0f passages/s); "
              "initialize_wiki again: %.2f s\n",
              list_seconds, seconds, static_cast<double>(passages) / seconds, again_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int question_count = kQuestions;
  int passages = kPassages;
  std::string shell_forms = "in-use";
  bool alternatives = true;
  bool cold = false;
  bool shortcut_only = false;
  bool classic = true, italian = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--questions" && i + 1 < argc) {
      question_count = std::atoi(argv[++i]);
    } else if (arg == "--passages" && i + 1 < argc) {
      passages = std::atoi(argv[++i]);
    } else if (arg == "--shell" && i + 1 < argc) {
      shell_forms = argv[++i];
    } else if (arg == "--shortcut-only") {
      shortcut_only = true;
    } else if (arg == "--cold") {
      cold = true;
    } else if (arg == "--in-use-only") {
      alternatives = false;
    } else if (arg == "--ranking" && i + 1 < argc && (std::string_view(argv[i + 1]) == "both" ||
                                                      std::string_view(argv[i + 1]) == "classic" ||
                                                      std::string_view(argv[i + 1]) == "italian")) {
      const std::string_view which = argv[++i];
      classic = which != "italian";
      italian = which != "classic";
    } else if (arg == "--migrate" && i + 1 < argc) {
      return migrate(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench-retrieval [--questions N] [--passages N] [--shell in-use|all|KEY,KEY...] "
                   "[--in-use-only] [--ranking both|classic|italian] [--cold] [--shortcut-only]\n"
                   "       bench-retrieval --migrate DIR\n"
                   "  forms: join-bm25, join-rank, sub-bm25, sub-rank\n"
                   "  --ranking: the rankings measured (both by default)\n"
                   "  --cold: term counts forgotten before every search_index and retrieve\n"
                   "  --shortcut-only: only search_index and retrieve, nothing compared (for trying changes)\n"
                   "  --migrate DIR: time the stemmed index's migration of the wiki generated in DIR by an\n"
                   "                 older bench-retrieval (copied first; DIR is left as it is)\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path base =
      std::filesystem::path(CORVIA_BINARY_DIR) / "bench-data" /
      (passages == kPassages ? std::string("retrieval") : "retrieval-" + std::to_string(passages));
  const auto ready_marker = base / "ready";
  const auto registry = base / "registry.sqlite3";
  // The marker names the text's version and its vocabulary's fingerprint, which follows the
  // stemmer and stop words of src/database: the questions are drawn from the same vocabulary.
  const std::string data_version = std::string(bench::kGeneratedWikiVersion) + ", vocabulary " +
                                   std::to_string(bench::ItalianText().fingerprint());
  std::string generated_version;
  if (std::ifstream marker(ready_marker); marker) std::getline(marker, generated_version);
  if (generated_version != data_version) {
    if (std::filesystem::exists(ready_marker)) {
      std::printf("the wiki under %s was generated from other text: generating it again\n", base.c_str());
    }
    std::printf("generating a wiki of %d passages (once)...\n", passages);
    std::fflush(stdout);
    bench::generate_wiki(base, registry, passages);
    std::ofstream(ready_marker) << data_version << "\n";
  }
  auto wikis = database::list_wikis(registry);
  check(wikis.has_value() && wikis->size() == 1, "list_wikis");
  const std::filesystem::path root = wikis->front().root_path;
  const auto database_file = root / database::kIndexDatabaseName;
  std::printf("wiki: %llu documents, %llu passages, %.0f MB\n",
              static_cast<unsigned long long>(wikis->front().document_count),
              static_cast<unsigned long long>(wikis->front().chunk_count),
              static_cast<double>(std::filesystem::file_size(database_file)) / 1e6);
  auto kept = database::Connection::open(database_file);
  check(kept.has_value(), "open");

  const database::RankingRecipe recipe{};
  const auto questions = make_questions(question_count);
  std::vector<std::string> texts, expressions, italian_expressions;
  std::size_t follow_ups = 0, empty = 0, twelve = 0, italian_empty = 0, italian_twelve = 0, corrected = 0;
  for (const auto& q : questions) {
    texts.push_back(database::search_text(q.question, database::recent_turns(q.history)));
    expressions.push_back(database::fts_query(texts.back()));
    follow_ups += q.history.empty() ? 0 : 1;
    empty += expressions.back().empty() ? 1 : 0;
    twelve += term_count(expressions.back()) == database::kMaxSearchTerms ? 1 : 0;
    auto with_typos = database::ranking_expression(*kept, texts.back(), recipe);
    auto without_typos = database::ranking_expression(*kept, texts.back(), database::RankingRecipe{.typos = false});
    check(with_typos && without_typos, "ranking_expression");
    italian_expressions.push_back(*with_typos);
    italian_empty += with_typos->empty() ? 1 : 0;
    italian_twelve += term_count(*with_typos) == database::kMaxSearchTerms ? 1 : 0;
    corrected += *with_typos != *without_typos ? 1 : 0;
  }
  std::printf("%zu questions (%zu follow-ups); classic: %zu with 12 terms, %zu without terms; italian: %zu with 12 "
              "terms, %zu without terms, %zu with a word read as a typo; for example:\n",
              questions.size(), follow_ups, twelve, empty, italian_twelve, italian_empty, corrected);
  for (std::size_t i = 0; i < std::min<std::size_t>(6, questions.size()); ++i) {
    std::printf("  %s\n    classic -> %s\n    italian -> %s\n", texts[i].c_str(), expressions[i].c_str(),
                italian_expressions[i].c_str());
  }

  std::printf("load average at start: %s", load_average().c_str());
  std::printf("reading the database file into the page cache...\n");
  std::fflush(stdout);
  warm_page_cache(database_file);

  auto measured = forms();
  if (!alternatives) measured.resize(1);
  if (!classic) measured.clear();
  for (std::size_t f = 0; f < measured.size(); ++f) {
    const std::string list = "," + shell_forms + ",";
    measured[f].shell = shell_forms == "all" || (f == 0 && shell_forms == "in-use") ||
                        list.find("," + measured[f].key + ",") != std::string::npos;
  }
  std::vector<Series> ours, shell_wall, shell_timer;
  std::vector<std::unique_ptr<SqliteShell>> shells;
  for (const auto& f : measured) {
    ours.push_back({"this program: " + f.name, {}});
    shell_wall.push_back({"sqlite3, round trip: " + f.name, {}});
    shell_timer.push_back({"sqlite3, .timer real: " + f.name, {}});
    shells.push_back(f.shell ? std::make_unique<SqliteShell>(database_file) : nullptr);
  }
  Series expression_only{"this program: fts_query alone", {}};
  Series statement_only{"this program: statement in use on an open connection (every 10th)", {}};
  ShortcutFigures shortcut{{"this program: search_index (shortcut, statement when declined)", {}}};
  ShortcutFigures italian_shortcut{{"this program: retrieve(RankingRecipe{}) (shortcut, statement when declined)", {}}};
  Series italian_reference{"this program: reference (ranking_expression + ranking_statement)", {}};
  Series italian_statement{"  of which run_search with ranking_statement", {}};

  // Per question: the milliseconds of every run, for a closer look afterwards, and the
  // expressions, one a line, numbered as the questions.
  {
    std::ofstream list(base / "expressions.txt");
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      list << i << "\t" << expressions[i] << "\t" << italian_expressions[i] << "\n";
    }
  }
  std::ofstream csv(base / "last-run.csv");
  csv << "question,terms,passages";
  std::size_t classic_fields = 0;
  for (const auto& f : measured) {
    csv << "," << f.key << (f.shell ? "," + f.key + "-sqlite3" : "");
    classic_fields += f.shell ? 2 : 1;
  }
  csv << ",search_index," << trace_columns("") << ",italian_terms,italian_passages,italian_reference,italian,"
      << trace_columns("italian_") << "\n";
  classic_fields += 13;

  std::vector<std::size_t> different(measured.size(), 0);
  std::size_t shell_mismatch = 0, with_rows = 0, total_rows = 0, classic_searched = 0, worst_statement = 0;
  double worst_statement_ms = 0;
  std::size_t italian_searched = 0, italian_with_rows = 0, italian_rows = 0;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const std::string& text = texts[i];
    std::vector<database::SourceChunk> reference;
    std::string times;
    if (classic) {
      const auto start = Clock::now();
      const std::string expression = database::fts_query(text);
      expression_only.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      check(expression == expressions[i], "fts_query is not deterministic");
    }
    if (classic && !expressions[i].empty()) {
      ++classic_searched;
      for (std::size_t f = 0; f < (shortcut_only ? 0 : measured.size()); ++f) {
        const auto start = Clock::now();
        const std::string expression = database::fts_query(text);
        database::DataResult<std::vector<database::SourceChunk>> found;
        if (f == 0) {
          found = database::search_index_by_statement(root, expression);
        } else {
          auto connection = database::Connection::open(database_file);
          check(connection.has_value(), "open");
          found = database::run_search(*connection, root, measured[f].statement, expression);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ours[f].ms.push_back(ms);
        times += "," + std::to_string(ms);
        check(found.has_value(), found ? "" : found.error().message());
        if (f == 0) {
          reference = *found;
          if (ms > worst_statement_ms) {
            worst_statement_ms = ms;
            worst_statement = i;
          }
          with_rows += found->empty() ? 0 : 1;
          total_rows += found->size();
        } else if (*found != reference) {
          if (different[f]++ == 0) {
            std::printf("  first difference of \"%s\" at question %zu: %s\n", measured[f].key.c_str(), i,
                        expressions[i].c_str());
          }
        }
        if (shells[f]) {
          const auto shell = shells[f]->run(measured[f].statement, expressions[i]);
          shell_wall[f].ms.push_back(shell.wall_ms);
          shell_timer[f].ms.push_back(shell.timer_ms);
          times += "," + std::to_string(shell.wall_ms);
          if (shell.rows != shell_rows(*found)) ++shell_mismatch;
        }
      }
      if (shortcut_only) times += std::string(classic_fields - 13, ',');
      database::RankingTrace trace;
      if (cold) database::forget_term_counts();
      const auto start = Clock::now();
      const std::string expression = database::fts_query(text);
      auto found = database::search_index(root, expression, &trace);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      check(found.has_value(), found ? "" : found.error().message());
      times += "," + std::to_string(ms) + trace_fields(trace);
      shortcut.add(i, ms, trace);
      if (!shortcut_only && *found != reference) {
        if (shortcut.different++ == 0) {
          std::printf("  first difference of the shortcut at question %zu: %s\n", i, expressions[i].c_str());
        }
      }
      if (!shortcut_only && i % 10 == 0) {
        const auto start = Clock::now();
        auto found = database::run_search(*kept, root, database::kSearchStatement, expressions[i]);
        statement_only.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        check(found.has_value() && *found == reference, "statement on an open connection differs");
      }
    } else {
      times += std::string(classic_fields, ',');
    }
    std::size_t italian_passages = 0;
    if (italian && !italian_expressions[i].empty()) {
      ++italian_searched;
      std::vector<database::SourceChunk> expected;
      std::string reference_ms;
      if (!shortcut_only) {
        const auto start = Clock::now();
        auto connection = database::Connection::open(database_file);
        check(connection.has_value(), "open");
        auto expression = database::ranking_expression(*connection, text, recipe);
        check(expression.has_value() && *expression == italian_expressions[i], "ranking_expression changed");
        const auto statement_start = Clock::now();
        auto found = database::run_search(*connection, root, database::ranking_statement(recipe), *expression);
        const auto end = Clock::now();
        check(found.has_value(), found ? "" : found.error().message());
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        italian_reference.ms.push_back(ms);
        italian_statement.ms.push_back(std::chrono::duration<double, std::milli>(end - statement_start).count());
        reference_ms = std::to_string(ms);
        expected = std::move(*found);
        italian_with_rows += expected.empty() ? 0 : 1;
        italian_rows += expected.size();
      }
      database::RankingTrace trace;
      if (cold) database::forget_term_counts();
      const auto start = Clock::now();
      auto found = database::retrieve(root, text, recipe, &trace);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      check(found.has_value(), found ? "" : found.error().message());
      italian_passages = found->size();
      italian_shortcut.add(i, ms, trace);
      if (!shortcut_only && *found != expected) {
        if (italian_shortcut.different++ == 0) {
          std::printf("  first difference of the Italian ranking at question %zu: %s\n", i,
                      italian_expressions[i].c_str());
        }
      }
      times += "," + std::to_string(term_count(italian_expressions[i])) + "," + std::to_string(italian_passages) +
               "," + reference_ms + "," + std::to_string(ms) + trace_fields(trace);
    } else {
      times += "," + std::to_string(term_count(italian_expressions[i])) + std::string(15, ',');
    }
    csv << i << "," << term_count(expressions[i]) << "," << reference.size() << times << "\n";
    if ((i + 1) % 25 == 0) {
      std::printf("  %zu questions, %.0f s\n", i + 1, std::chrono::duration<double>(Clock::now() - started).count());
      std::fflush(stdout);
      csv.flush();
    }
  }

  const bool compared = !shortcut_only;
  if (classic) {
    std::printf("\n[classic] %zu questions searched, %zu with passages, %.2f passages on average\n", classic_searched,
                with_rows, static_cast<double>(total_rows) / static_cast<double>(std::max<std::size_t>(1, classic_searched)));
    print(expression_only);
    if (compared) print(statement_only);
    for (std::size_t f = 0; f < (shortcut_only ? 0 : measured.size()); ++f) {
      std::printf("\n[%s]\n", measured[f].key.c_str());
      print(ours[f]);
      if (f == 0) {
        std::printf("  worst question: %zu (%.2f ms): %s\n", worst_statement, worst_statement_ms,
                    expressions[worst_statement].c_str());
      }
      if (shells[f]) {
        print(shell_wall[f]);
        print(shell_timer[f]);
        std::printf("  ratio to the sqlite3 round trip: median %.2fx, p99 %.2fx\n",
                    ours[f].median() / shell_wall[f].median(), ours[f].p99() / shell_wall[f].p99());
      }
      if (f > 0) {
        std::printf("  against the form in use: median %.2fx, p99 %.2fx; questions with other passages or order: %zu\n",
                    ours[f].median() / ours[0].median(), ours[f].p99() / ours[0].p99(), different[f]);
      }
    }
    std::printf("\n[classic: search_index, the shortcut, with the statement when it declines]%s\n",
                cold ? " (term counts forgotten before every question)" : "");
    shortcut.print_all(expressions);
    if (compared) {
      std::printf("  questions whose passages or order differ from the statement's: %zu\n", shortcut.different);
      std::printf("  against the statement: median %.1fx faster, p99 %.1fx faster\n",
                  ours[0].median() / shortcut.all.median(), ours[0].p99() / shortcut.all.p99());
    } else {
      std::printf("  (--shortcut-only: the statement did not run and nothing was compared)\n");
    }
  }
  if (italian) {
    std::printf("\n[italian: retrieve with RankingRecipe{}, the shortcut on the stemmed index, with the reference "
                "statement when it declines]%s\n",
                cold ? " (term counts forgotten before every question)" : "");
    std::printf("  %zu questions searched", italian_searched);
    if (compared) {
      std::printf(", %zu with passages, %.2f passages on average", italian_with_rows,
                  static_cast<double>(italian_rows) / static_cast<double>(std::max<std::size_t>(1, italian_searched)));
    }
    std::printf("\n");
    italian_shortcut.print_all(italian_expressions);
    if (compared) {
      print(italian_reference);
      print(italian_statement);
      std::printf("  questions whose passages or order differ from the reference's: %zu\n", italian_shortcut.different);
      if (!italian_shortcut.all.ms.empty()) {
        std::printf("  against the reference: median %.1fx faster, p99 %.1fx faster\n",
                    italian_reference.median() / italian_shortcut.all.median(),
                    italian_reference.p99() / italian_shortcut.all.p99());
      }
    } else {
      std::printf("  (--shortcut-only: the reference did not run and nothing was compared)\n");
    }
  }

  std::printf("\nload average at the end: %s", load_average().c_str());
  if (classic) {
    std::printf("rows printed by sqlite3 that differ from ours: %zu\n", shell_mismatch);
    std::printf("goal for search_index: p99 %.2f ms (goal < 100 ms: %s)", shortcut.all.p99(),
                shortcut.all.p99() < 100 ? "met" : "NOT met");
    if (compared) std::printf(", identical passages on every question: %s", shortcut.different == 0 ? "yes" : "NO");
    std::printf("\n");
  }
  if (italian && !italian_shortcut.all.ms.empty()) {
    std::printf("goal for retrieve (italian): p99 %.2f ms (goal < 100 ms: %s)", italian_shortcut.all.p99(),
                italian_shortcut.all.p99() < 100 ? "met" : "NOT met");
    if (compared) {
      std::printf(", identical passages on every question: %s", italian_shortcut.different == 0 ? "yes" : "NO");
    }
    std::printf("\n");
  }
  if (!classic || shortcut_only) return 0;
  std::printf("the statement alone: p99 %.2f ms", ours[0].p99());
  if (shells[0]) {
    const bool near = ours[0].median() <= 1.2 * shell_wall[0].median() && ours[0].p99() <= 1.2 * shell_wall[0].p99();
    std::printf(", ratio to sqlite3 median %.2fx and p99 %.2fx (goal <= 1.2x: %s)",
                ours[0].median() / shell_wall[0].median(), ours[0].p99() / shell_wall[0].p99(),
                near ? "met" : "NOT met");
  }
  std::printf("\n");
  return 0;
}
