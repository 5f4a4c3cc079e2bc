// bench-preview: from a citation's click to what the preview paints, for page 150 of a
// 300-page PDF: preview_page (the page's size and the passage's word boxes) then the page's
// image at 2× (page_png, what the window's corvia://app/preview/ route sends).
//
// Goals: a text page under 250 ms; a scanned page seen for the first time (recognised by
// tesseract) under 1.5 s, and after that (its words kept in the wiki folder) under 250 ms.
//
// The corpus is written once by make_corpus.py beside this file (python3, pdftoppm) into
// build/bench-data/preview: text-300.pdf and scan-300.pdf with the text of each page. The
// wiki holds both documents with one passage per page, the page's text, as an import writes
// them (the rows are written straight away: recognising 300 scanned pages to import them
// would take minutes and is not what is measured here).
//
//   bench-preview [--runs N] [--first-runs N]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "preview/ocr_words.hpp"
#include "preview/preview.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace corvia;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPage = 150;
constexpr int kPages = 300;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of this process and of its children that ended (tesseract), user and system,
// in milliseconds. On a machine shared with other work the clock measures the queue too; the
// processor time is what the preview itself costs, and what the clock shows on an idle machine
// for work that runs on one thread.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  }
  return total;
}

struct Sample {
  double page_ms;
  double image_ms;
  double cpu;
  double total() const { return page_ms + image_ms; }
};

void report(const std::string& name, std::vector<Sample> samples, double goal) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.total() < b.total(); });
  const Sample& median = samples[samples.size() / 2];
  const Sample& worst = samples.back();
  std::cout << std::left << std::setw(22) << name << std::right << std::fixed << std::setprecision(1)
            << " runs " << std::setw(3) << samples.size() << "  median " << std::setw(7) << median.total()
            << " ms (page " << median.page_ms << ", image " << median.image_ms << ")  worst " << std::setw(7)
            << worst.total() << " ms  processor " << std::setw(7) << median.cpu << " ms  goal < " << goal << " ms  "
            << (median.total() < goal ? "met" : (median.cpu < goal ? "met in processor time only" : "NOT MET")) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int first_runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--first-runs") first_runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path data = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "preview";
  if (!fs::exists(data / "scan-300.pdf") || !fs::exists(data / "text-300.pdf")) {
    std::cerr << "corpus missing: python3 bench/preview/make_corpus.py " << data.string() << "\n";
    return 1;
  }
  const fs::path work = data / "wiki-run";
  fs::remove_all(work);
  fs::create_directories(work / "archivio");
  const fs::path registry = work / "registry.sqlite3";
  if (!database::initialize_registry(registry)) return 1;
  auto wiki = database::create_wiki(registry, "Bench", "Italiano", work / "archivio");
  if (!wiki) {
    std::cerr << wiki.error().message() << "\n";
    return 1;
  }
  auto db = database::Connection::open(fs::path(wiki->root_path) / database::kIndexDatabaseName);
  if (!db || !database::initialize_wiki(*db)) return 1;
  std::int64_t ids[2] = {0, 0};
  std::int64_t chunk_of_page[2] = {0, 0};
  const char* names[2] = {"text-300", "scan-300"};
  (void)db->exec("BEGIN");
  for (int d = 0; d < 2; ++d) {
    auto doc = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, ?3, 'pdf')");
    const std::string name = std::string(names[d]) + ".pdf";
    doc->bind(1, std::string_view(name)).bind(2, std::string_view((data / name).string()));
    doc->bind(3, std::string_view(std::string("bench-") + names[d]));
    if (!doc->run()) return 1;
    ids[d] = db->last_insert_rowid();
    for (int page = 1; page <= kPages; ++page) {
      auto text = files::read_whole(data / (std::string(names[d]) + "-" + std::to_string(page) + ".txt"));
      if (!text) return 1;
      auto chunk = db->prepare("INSERT INTO chunks(document_id, page, content) VALUES(?1, ?2, ?3)");
      chunk->bind(1, ids[d]).bind(2, static_cast<std::int64_t>(page)).bind(3, std::string_view(*text));
      if (!chunk->run()) return 1;
      if (page == kPage) chunk_of_page[d] = db->last_insert_rowid();
    }
  }
  (void)db->exec("COMMIT");

  auto once = [&](int d) -> Sample {
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    auto page = preview::preview_page(registry, wiki->id, ids[d], kPage, chunk_of_page[d]);
    const auto t1 = Clock::now();
    auto png = preview::page_png(registry, wiki->id, ids[d], kPage, preview::kDefaultScale);
    const auto t2 = Clock::now();
    if (!page || !png || (*page)["words"].empty()) {
      std::cerr << "preview failed: " << (page ? (png ? "no words" : png.error()) : page.error()) << "\n";
      std::exit(1);
    }
    return {ms(t1 - t0), ms(t2 - t1), cpu_ms() - c0};
  };

  {
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) std::cout << "load average " << load[0] << "\n";
  }
  std::cout << "bench-preview: page " << kPage << " of " << kPages << ", image at " << preview::kDefaultScale
            << "x (1190 x 1684 pixels)\n";
  std::vector<Sample> text;
  for (int k = 0; k < runs; ++k) text.push_back(once(0));
  report("text page", text, 250);

  const fs::path cache = preview::ocr_cache_path(wiki->root_path, ids[1], kPage);
  std::vector<Sample> first;
  for (int k = 0; k < first_runs; ++k) {
    fs::remove(cache);
    first.push_back(once(1));
  }
  report("scanned, first time", first, 1500);
  std::vector<Sample> after;
  for (int k = 0; k < runs; ++k) after.push_back(once(1));
  report("scanned, after", after, 250);
  fs::remove_all(work);
  return 0;
}
