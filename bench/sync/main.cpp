// The sync of a wiki of 10,000 files: a tree of 100 folders of 100 short Italian text files
// (1-4 KB of generated text each) under build/bench-data/sync, imported once, then
//   1. sync with nothing changed, in process and through the command line (`sync 1 --json`,
//      the whole program: start, registry, walk, answer), against Recoll's incremental
//      `recollindex` on the same tree (its own configuration and index under the bench's data
//      folder, no spelling dictionary, nothing else indexed), run the same way, warm cache;
//   2. one file changed while the watch runs: from the write to search_passages finding the new
//      word of the file (the watch's defaults: 1 s of quiet at most 5 s after the first change);
//   3. the sync after 1,000 files are deleted.
// Goals: (1) under 1 s wall and at least 5 times faster than recollindex; (2) under 2 s;
// (3) measured and reported.
//   bench-sync [--files N] [--rounds N] [--no-recoll]
// Recoll's recollindex comes with Debian's recollcmd; `./dev bench bench-sync` installs it when
// missing. Without it the comparison is reported as missing.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/italian_text.hpp"
#include "database/passage_search.hpp"
#include "database/registry.hpp"
#include "import/import.hpp"
#include "sync/sync.hpp"
#include "sync/watch.hpp"
#include "system/process.hpp"

using namespace corvia;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench-sync: %s\n", what.c_str());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "write " + path.string());
}

// One run of a program, its wall time; the program must succeed.
double timed_run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {}) {
  system::ProcessOptions options;
  options.extra_environment = environment;
  options.output_limit = 64u << 20;
  options.time_limit = std::chrono::minutes(30);
  const auto start = Clock::now();
  auto run = system::run_process(program, arguments, options);
  const double took = seconds_since(start);
  check(run.has_value(), "start " + program);
  if (!run->succeeded()) {
    std::fprintf(stderr, "%s failed (%d):\n%s\n", program.c_str(), run->exit_code, run->standard_error.c_str());
    std::exit(1);
  }
  return took;
}

bool on_path(const std::string& program) {
  auto found = system::run_process("sh", {"-c", "command -v " + program});
  return found && found->succeeded();
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10'000;
  int rounds = 5;
  bool recoll = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-recoll") recoll = false;
    else {
      std::fprintf(stderr, "usage: bench-sync [--files N] [--rounds N] [--no-recoll]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is measured
  const fs::path base = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "sync";
  const fs::path tree = base / "documenti";
  const fs::path data = base / "dati";
  const fs::path program = fs::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai";
  std::printf("bench-sync: %d files, load average %s\n", files, load_average().c_str());

  // ---- The tree and its wiki, made afresh (the last part deletes files) ----
  fs::remove_all(base);
  fs::create_directories(tree);
  fs::create_directories(data);
  fs::create_directories(base / "wikis");
  const auto made = Clock::now();
  bench::ItalianText text(7);
  std::uniform_int_distribution<int> length(1000, 4000);
  std::vector<fs::path> paths;
  const int per_folder = 100;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / ("cartella-" + std::to_string(i / per_folder));
    if (i % per_folder == 0) fs::create_directories(folder);
    paths.push_back(folder / ("nota-" + std::to_string(i) + ".txt"));
    write_text(paths.back(), text.text(static_cast<std::size_t>(length(text.random()))));
  }
  std::printf("tree written: %.1f s\n", seconds_since(made));
  const fs::path registry = data / "it.corvia.wikiai" / "registry.sqlite3";
  fs::create_directories(registry.parent_path());
  check(database::initialize_registry(registry).has_value(), "registry");
  auto wiki = database::create_wiki(registry, "Archivio", "Italiano", base / "wikis");
  check(wiki.has_value(), "create wiki");
  const auto imported_at = Clock::now();
  auto imported = importer::import_documents_with_progress(registry, wiki->id, {tree}, {});
  check(imported.has_value() && imported->imported == std::uint64_t(files), "import");
  std::printf("imported once: %.1f s (%llu passages)\n\n", seconds_since(imported_at),
              static_cast<unsigned long long>(imported->chunks));

  // ---- 1. Nothing changed ----
  std::vector<double> in_process;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto synced = sync::sync_wiki(registry, wiki->id);
    in_process.push_back(seconds_since(start));
    check(synced.has_value() && synced->import.items.empty() && synced->import.skipped == std::uint64_t(files),
          "a sync with nothing changed changed something");
  }
  std::vector<double> command_line;
  const std::vector<std::string> environment = {"XDG_DATA_HOME=" + data.string()};
  for (int r = 0; r < rounds; ++r) {
    command_line.push_back(timed_run(program.string(), {"sync", std::to_string(wiki->id), "--json"}, environment));
  }
  std::vector<double> wiki_list;
  for (int r = 0; r < rounds; ++r) wiki_list.push_back(timed_run(program.string(), {"wiki", "list", "--json"}, environment));
  std::printf("1. sync with nothing changed (%d rounds, median):\n", rounds);
  std::printf("   in process                         %8.3f s   (min %.3f s)\n", median(in_process),
              *std::min_element(in_process.begin(), in_process.end()));
  std::printf("   corvia-wiki-ai sync --json          %8.3f s   (min %.3f s; the program alone, `wiki list`: %.3f s)\n",
              median(command_line), *std::min_element(command_line.begin(), command_line.end()), median(wiki_list));

  double recoll_incremental = 0;
  if (recoll && on_path("recollindex")) {
    const fs::path config = base / "recoll";
    fs::create_directories(config);
    // Its own configuration and index; the tree only; no aspell dictionary (built after every
    // pass otherwise); logs quiet. Recoll reads text/plain itself, no filter program runs.
    write_text(config / "recoll.conf", "topdirs = " + tree.string() +
                                           "\n"
                                           "dbdir = " + (config / "xapiandb").string() +
                                           "\n"
                                           "noaspell = 1\n"
                                           "loglevel = 1\n"
                                           "idxflushmb = 64\n");
    const std::vector<std::string> recoll_environment = {"HOME=" + config.string(), "RECOLL_CONFDIR=" + config.string()};
    const double full = timed_run("recollindex", {"-c", config.string()}, recoll_environment);
    std::vector<double> incremental;
    for (int r = 0; r < rounds; ++r) incremental.push_back(timed_run("recollindex", {"-c", config.string()}, recoll_environment));
    recoll_incremental = median(incremental);
    std::printf("   recollindex, incremental            %8.3f s   (min %.3f s; its first full pass: %.1f s)\n",
                recoll_incremental, *std::min_element(incremental.begin(), incremental.end()), full);
  } else {
    std::printf("   recollindex                         missing (install Debian's recollcmd, or ./dev bench bench-sync)\n");
  }
  const double ours = median(command_line);
  const bool under_second = median(in_process) < 1.0 && ours < 1.0;
  std::printf("   goal under 1 s wall: %s\n", under_second ? "PASS" : "FAIL");
  if (recoll_incremental > 0) {
    std::printf("   goal 5x faster than recollindex: %.1fx program to program, %.1fx in process: %s\n",
                recoll_incremental / ours, recoll_incremental / median(in_process),
                recoll_incremental / ours >= 5 ? "PASS" : "FAIL");
  }

  // ---- 2. One file changed, picked up by the watch ----
  std::printf("\n2. one file changed, from its write to search_passages finding its new word:\n");
  {
    std::mutex mutex;
    std::condition_variable told;
    int reports = 0;
    sync::Watch watch(registry, [&](std::int64_t, const Json&) {
      std::lock_guard lock(mutex);
      ++reports;
      told.notify_all();
    });
    watch.watch(wiki->id);
    check(watch.wait_for_syncs(1, std::chrono::minutes(2)), "the watch's first sync");
    std::vector<double> picked_up;
    for (int r = 0; r < rounds; ++r) {
      const std::string word = "zanzibarite" + std::string(1, char('a' + r)) + "xq";
      const fs::path& file = paths[static_cast<std::size_t>((r * 7919) % files)];
      std::string body = text.text(1500) + " " + word + ".";
      const auto start = Clock::now();
      write_text(file, body);
      double found_after = -1;
      while (seconds_since(start) < 30) {
        auto page = database::search_passages(wiki->root_path, word, 0, 1);
        if (page && !page->items.empty()) {
          found_after = seconds_since(start);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      check(found_after >= 0, "the changed file was not found within 30 s");
      picked_up.push_back(found_after);
      // Let the watch settle before the next change.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const double worst = *std::max_element(picked_up.begin(), picked_up.end());
    std::printf("   %d changes: median %.3f s, max %.3f s (syncs %llu, reports %d)\n", rounds, median(picked_up), worst,
                static_cast<unsigned long long>(watch.syncs_done()), reports);
    std::printf("   goal under 2 s: %s\n", worst < 2.0 ? "PASS" : "FAIL");
  }

  // ---- 3. 1,000 files deleted ----
  {
    const int deleted = std::min(1000, files / 2);
    std::mt19937_64 random(11);
    std::vector<fs::path> doomed = paths;
    std::shuffle(doomed.begin(), doomed.end(), random);
    doomed.resize(static_cast<std::size_t>(deleted));
    for (const auto& path : doomed) fs::remove(path);
    const auto start = Clock::now();
    auto synced = sync::sync_wiki(registry, wiki->id);
    const double took = seconds_since(start);
    check(synced.has_value() && synced->removed == std::uint64_t(deleted), "the sync did not remove every deleted file");
    std::printf("\n3. sync after %d files deleted: %.3f s (%.0f documents removed a second)\n", deleted, took,
                deleted / took);
    const auto again = Clock::now();
    auto quiet = sync::sync_wiki(registry, wiki->id);
    check(quiet.has_value() && quiet->import.items.empty(), "the sync after the deletions left work");
    std::printf("   and the sync after it, nothing changed: %.3f s\n", seconds_since(again));
  }
  std::printf("\nload average after: %s\n", load_average().c_str());
  return 0;
}
