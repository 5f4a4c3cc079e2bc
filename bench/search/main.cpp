// Search as you type on a wiki of 1,000,000 passages of Italian-like text: 200 queries typed
// letter by letter, every prefix of each query one call of search_passages (the first page of
// 20, as a keystroke asks for it), and apart from them the short common prefixes a person
// types first («a», «co», «con», «per», «de», «di»…), each called 30 times.
//
// Goal: the core's time per keystroke under 30 ms at the median (the page adds its own part
// on top, measured in the real window).
//
// The time of a call covers what the command's work costs: opening the wiki's database,
// reading the query's words (typos included), ranking through the shortcut (or the
// statement when it declines), reading the page's passages and cutting their snippets, and
// closing. Term counts are kept between calls, as in the application. The whole database
// file is read once first so that the disk is not what is measured. Calls where the shortcut
// declined are counted with their reasons. Then list_documents once on the same wiki.
//
// The wiki is the one bench-retrieval uses (bench/common/generated_wiki.hpp), generated once
// under build/bench-data/retrieval and reused while its marker names the same text. The
// milliseconds of every call go to build/bench-data/search/last-run.csv.
//   bench-search [--queries N] [--passages N] [--repeat N] [--trace]
// --trace prints where each call spent its time (the ranking's phases).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../common/generated_wiki.hpp"
#include "../common/italian_text.hpp"
#include "database/document_list.hpp"
#include "database/italian_words.hpp"
#include "database/passage_search.hpp"
#include "database/registry.hpp"
#include "database/wiki_folder.hpp"
#include "util/text.hpp"

using namespace corvia;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPassages = 1'000'000;
constexpr int kQueries = 200;
constexpr int kRepeat = 30;
constexpr std::size_t kPage = 20;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench-search: %s\n", what.c_str());
    std::exit(1);
  }
}

struct Series {
  std::string label;
  std::vector<double> ms;
  double at(double q) const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(static_cast<std::size_t>(q * static_cast<double>(s.size())), s.size() - 1)];
  }
};

void print(const Series& s) {
  if (s.ms.empty()) {
    std::printf("  %-44s (none)\n", s.label.c_str());
    return;
  }
  std::printf("  %-44s %6zu calls   median %7.2f ms   p90 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", s.label.c_str(),
              s.ms.size(), s.at(0.5), s.at(0.9), s.at(0.99), *std::max_element(s.ms.begin(), s.ms.end()));
}

void warm_page_cache(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
  }
}

// Queries as people type them in a search box: one to four words of what they look for
// (drawn from the passages' own word frequencies, stop words left out), now and then joined
// by a function word («contratto di affitto»).
std::vector<std::string> make_queries(int count) {
  bench::ItalianText text;
  text.random().seed(9001);
  auto& random = text.random();
  std::uniform_int_distribution<int> words(1, 4), coin(0, 99);
  const char* joins[] = {"di", "del", "per", "con", "e", "della", "nel", "a"};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string query;
    for (int n = words(random); n > 0; --n) {
      std::string word;
      do {
        word = text.word();
      } while (database::is_stop_word(database::fold_word(word)));
      if (!query.empty()) {
        query += ' ';
        if (coin(random) < 30) query += std::string(joins[static_cast<std::size_t>(coin(random)) % std::size(joins)]) + " ";
      }
      query += word;
    }
    out.push_back(std::move(query));
  }
  return out;
}

// Every prefix of the query a keystroke makes, by code point («c», «co», «con», …).
std::vector<std::string> keystrokes(const std::string& query) {
  const std::u32string points = text::to_code_points(query);
  std::vector<std::string> out;
  for (std::size_t n = 1; n <= points.size(); ++n) out.push_back(text::from_code_points(points.substr(0, n)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int query_count = kQueries;
  int passages = kPassages;
  int repeat = kRepeat;
  bool show_trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queries" && i + 1 < argc) {
      query_count = std::atoi(argv[++i]);
    } else if (arg == "--passages" && i + 1 < argc) {
      passages = std::atoi(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (arg == "--trace") {
      show_trace = true;
    } else {
      std::fprintf(stderr, "usage: bench-search [--queries N] [--passages N] [--repeat N] [--trace]\n");
      return 2;
    }
  }
  const std::filesystem::path base =
      std::filesystem::path(CORVIA_BINARY_DIR) / "bench-data" /
      (passages == kPassages ? std::string("retrieval") : "retrieval-" + std::to_string(passages));
  const auto ready_marker = base / "ready";
  const std::string data_version = std::string(bench::kGeneratedWikiVersion) + ", vocabulary " +
                                   std::to_string(bench::ItalianText().fingerprint());
  std::string generated_version;
  if (std::ifstream marker(ready_marker); marker) std::getline(marker, generated_version);
  if (generated_version != data_version) {
    std::printf("generating a wiki of %d passages under %s (once)...\n", passages, base.c_str());
    std::fflush(stdout);
    bench::generate_wiki(base, base / "registry.sqlite3", passages);
    std::ofstream(ready_marker) << data_version << "\n";
  }
  // The wiki's folder as create_wiki made it under the data (not through the registry, so
  // that a copy of the data moved elsewhere is read where it is).
  const std::filesystem::path root = base / "wikis" / "archivio";
  const auto database_file = root / database::kIndexDatabaseName;
  check(std::filesystem::exists(database_file), "no wiki at " + root.string());
  std::printf("wiki: %s, %.0f MB\n", root.c_str(), static_cast<double>(std::filesystem::file_size(database_file)) / 1e6);
  {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    std::printf("load average: %s\n", line.c_str());
  }
  warm_page_cache(database_file);

  const auto queries = make_queries(query_count);
  for (std::size_t i = 0; i < std::min<std::size_t>(queries.size(), 8); ++i) std::printf("  query: %s\n", queries[i].c_str());

  std::filesystem::create_directories(base.parent_path() / "search");
  std::ofstream csv(base.parent_path() / "search" / "last-run.csv");
  csv << "query,keystroke,ms,items\n";

  auto timed = [&](const std::string& query, std::map<std::string, std::size_t>& declined, std::size_t& items) {
    database::RankingTrace trace;
    const auto started = Clock::now();
    const auto page = database::search_passages(root, query, 0, kPage, &trace);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    check(page.has_value(), page ? "" : page.error().message());
    items = page->items.size();
    if (!trace.declined.empty()) ++declined[trace.declined];
    if (show_trace) {
      std::printf("    %-24s %8.2f ms: %s counting %.1f, canary %.1f, collecting %.1f, scoring %.1f ms; %zu terms "
                  "read, %zu rows read, %zu decoded, %zu scored from text\n",
                  query.c_str(), ms, trace.declined.empty() ? "shortcut," : ("statement (" + trace.declined + "),").c_str(),
                  trace.counting_ms, trace.canary_ms, trace.collecting_ms, trace.scoring_ms, trace.terms_read,
                  trace.rows_read, trace.rows_decoded, trace.candidates);
    }
    return ms;
  };

  // Every keystroke of every query; the first call of the run warms the process (stemmer,
  // statements) and is not counted.
  {
    std::map<std::string, std::size_t> ignored;
    std::size_t items = 0;
    timed("avvio", ignored, items);
  }
  Series all{"every keystroke"}, typing{"keystrokes inside a word (prefix)"},
      finished{"keystrokes after a space"}, short_words{"inside a word of 1-3 letters"};
  std::map<std::string, std::size_t> declined;
  std::size_t empty_pages = 0;
  for (const auto& query : queries) {
    const auto strokes = keystrokes(query);
    for (std::size_t k = 0; k < strokes.size(); ++k) {
      std::size_t items = 0;
      const double ms = timed(strokes[k], declined, items);
      all.ms.push_back(ms);
      const std::u32string points = text::to_code_points(strokes[k]);
      const bool in_word = points.back() != U' ';
      (in_word ? typing : finished).ms.push_back(ms);
      if (in_word) {
        std::size_t letters = 0;
        while (letters < points.size() && points[points.size() - 1 - letters] != U' ') ++letters;
        if (letters <= 3) short_words.ms.push_back(ms);
      }
      empty_pages += items == 0 ? 1 : 0;
      std::string quoted = strokes[k];
      std::replace(quoted.begin(), quoted.end(), '"', '\'');
      csv << '"' << query << "\",\"" << quoted << "\"," << ms << ',' << items << '\n';
    }
  }

  // The short common prefixes, each alone and after a word, called `repeat` times.
  std::vector<Series> prefixes;
  std::map<std::string, std::size_t> prefix_declined;
  for (const char* prefix : {"a", "co", "con", "per", "de", "di", "pa", "so", "in", "contratto a", "contratto co",
                             "contratto per"}) {
    Series s{std::string("«") + prefix + "»"};
    std::size_t items = 0;
    for (int r = 0; r < repeat; ++r) s.ms.push_back(timed(prefix, prefix_declined, items));
    s.label += " (" + std::to_string(items) + " items)";
    prefixes.push_back(std::move(s));
  }

  std::printf("\nsearch_passages, first page of %zu, %zu queries typed letter by letter (%zu keystrokes)\n", kPage,
              queries.size(), all.ms.size());
  print(all);
  print(typing);
  print(finished);
  print(short_words);
  std::printf("  keystrokes with no items: %zu\n", empty_pages);
  for (const auto& [why, n] : declined) std::printf("  shortcut declined %zu times: %s\n", n, why.c_str());
  std::printf("\nshort common prefixes, %d calls each\n", repeat);
  for (const auto& s : prefixes) print(s);
  for (const auto& [why, n] : prefix_declined) std::printf("  shortcut declined %zu times: %s\n", n, why.c_str());
  std::printf("\ngoal: median of every keystroke under 30 ms: %s\n", all.at(0.5) < 30.0 ? "met" : "MISSED");

  const auto started = Clock::now();
  const auto documents = database::list_documents(root);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  check(documents.has_value(), documents ? "" : documents.error().message());
  std::printf("\nlist_documents: %zu documents in %.0f ms\n", documents->size(), ms);
  return 0;
}
