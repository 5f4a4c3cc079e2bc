// The two new tabs in the real window under Xvfb, driven through WebKitWebDriver.
//
// `bench-window sources`: "Fonti originali" on the million generated passages of
// bench-search (build/bench-data/retrieval, registered in a fresh home by `wiki create` on its
// folder). 200 queries of the generated vocabulary, typed letter by letter, and apart from them
// short common prefixes («per», «con», «co», «de», «di», «a») typed 10 times each. Each key is
// typed by the page itself (the field's text set and its input event, as a key gives it), so no
// WebDriver command is in flight while it is timed; the next key comes once the results of
// this one are on screen and 50 ms have passed. Per keystroke, on the page's clock:
//   - key -> results in the page: the list no longer busy and its summary naming this text;
//   - key -> the next frame begins (requestAnimationFrame) and -> that frame on screen (the
//     task after it);
//   - the bridge's round trip of that search_passages call (its postMessage to the reply);
//   - the core's part: after the window has closed, the same texts through search_passages
//     in this process on the same wiki (the page's 20 results).
// Goals: p99 of key -> results on screen under 100 ms, the core's median under 30 ms.
//
// `bench-window preview`: a wiki holding the two 300-page PDFs of bench/preview/make_corpus.py
// (build/bench-data/preview), their passages one per page written straight into its database
// as bench-preview does (recognising 300 scanned pages to import them takes minutes), and one
// answered turn citing page 150 of each, written through sync_chat_history: the scanned
// file's pages repeat every eighth page, so a question cannot single out its page 150. Each
// citation is clicked by the page and timed to the page image on screen: its load event,
// decode(), the next frame and the task after it. Text page first and second time, scanned
// page first time (tesseract) and after. Then 100 previews in turn (the two citations,
// closing the preview each time), VmRSS of the web process and of the application (the UI
// process) after each. Goals: text page under 250 ms, scanned under 1.5 s the first time and
// under 250 ms after; no memory growth past the first 10 previews.
//
// One run (main at cf980c9, the shared 2-core machine, load average 6.4 before and 2.3 after;
// other builds ran through the typing): 5,195 keystrokes of 200 queries, key -> results on
// screen p50 209 ms, p99 1,160 ms; of which the bridge's round trip p50 91 ms, p99 774 ms, the
// page's own script p50 3 ms, waiting for the next frame p50 26 ms, the frame's style, layout
// and paint p50 65 ms (p99 467 ms, software rendering under Xvfb); the core in process p50
// 28.3 ms, p99 530 ms. «per» p50 296 ms and «con» p50 944 ms on screen (the core alone takes
// about as long: the prefix «con» opens thousands of words), «co», «de», «di», «a» about 80 ms.
// Preview, page 150: text page 557 ms the first time (image element 84 ms, load 200 ms,
// decode 242 ms, then a frame), 108 ms the second; scanned 1,166 ms the first time, 28 ms
// after. 100 previews: text p50 91 ms, scanned p50 93 ms; web process 304 MiB after 10, 314
// MiB after 100 (peak 324), the application 224 and 225 MiB.

#include "tabs_journey.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/italian_text.hpp"
#include "database/italian_words.hpp"
#include "database/passage_search.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "harness.hpp"
#include "lm-standin/standin.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::bench {
namespace {

namespace fs = std::filesystem;

double percentile_of(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - (p > 0 ? 1 : 0);
  return v[std::min(at, v.size() - 1)];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

void print_row(const char* what, const std::vector<double>& v, double goal = 0, double goal_at = 99) {
  if (v.empty()) {
    std::printf("  %-52s (none)\n", what);
    return;
  }
  std::printf("  %-52s %5zu  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms", what, v.size(), percentile_of(v, 50),
              percentile_of(v, 99), *std::max_element(v.begin(), v.end()));
  if (goal > 0) {
    std::printf("  -> goal (p%.0f < %.0f ms) %s", goal_at, goal, percentile_of(v, goal_at) < goal ? "met" : "missed");
  }
  std::printf("\n");
}

// Queries as bench-search makes them: one to four words of the passages' own vocabulary, stop
// words left out, now and then joined by a function word («contratto di affitto»).
std::vector<std::string> make_queries(int count) {
  ItalianText text;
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

// The page's side of the search: the bridge's search_passages calls timed where the page
// posts them (the channel's postMessage, on its prototype: the bridge keeps the channel, not
// the method), then the field found and emptied. True when the calls are timed.
const char* const search_setup_script = R"JS(
  const done = arguments[arguments.length - 1];
  let timed = false;
  if (!window.__benchTrips) {
    window.__benchTrips = [];
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvia;
    const proto = channel && Object.getPrototypeOf(channel);
    if (proto && typeof proto.postMessage === "function") {
      const original = proto.postMessage;
      proto.postMessage = function (text) {
        const started = performance.now();
        const reply = original.call(this, text);
        let message = null;
        try { message = JSON.parse(text); } catch (e) {}
        if (message && message.name === "search_passages" && reply && typeof reply.then === "function") {
          reply.then(() => window.__benchTrips.push({ query: message.args.query, started, ms: performance.now() - started }), () => {});
        }
        return reply;
      };
      timed = true;
    }
  }
  const tab = [...document.querySelectorAll(".mode-tabs button")].find((b) => b.textContent.includes("Fonti originali"));
  if (tab) tab.click();
  const until = (f) => new Promise((resolve) => { const poll = () => (f() ? resolve() : setTimeout(poll, 20)); poll(); });
  until(() => document.querySelector('input[aria-label="Cerca nelle fonti"]')).then(() => done(timed));)JS";

// Types arguments[0] letter by letter into the emptied field; per keystroke the moments
// described at the top, in milliseconds after the key's input event.
const char* const type_script = R"JS(
  const [query] = arguments; const done = arguments[arguments.length - 1];
  const input = document.querySelector('input[aria-label="Cerca nelle fonti"]');
  const results = document.querySelector(".search-results");
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const key = (text) => {
    setValue.call(input, text);
    input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text.slice(-1) || null }));
  };
  const shows = (q) => {
    if (results.getAttribute("aria-busy") !== "false") return false;
    const s = results.querySelector(".search-summary, .search-none, .search-error");
    return !!s && s.textContent.includes("«" + q + "»");
  };
  const stroke = (text) => new Promise((resolve, reject) => {
    const q = text.trim();
    const out = { text, trip: null, none: false };
    let busySeen = false, t0 = 0;
    const tripDone = () => window.__benchTrips.some((t) => t.query === q && t.started >= t0);
    const timer = setTimeout(() => { observer.disconnect(); reject(new Error("no results for «" + q + "»")); }, 60000);
    const check = () => {
      if (results.getAttribute("aria-busy") === "true") busySeen = true;
      if (!(busySeen || tripDone()) || !shows(q)) return;
      observer.disconnect(); clearTimeout(timer);
      out.dom = performance.now() - t0;
      out.none = !!results.querySelector(".search-none");
      out.error = results.querySelector(".search-error")?.textContent ?? null;
      requestAnimationFrame(() => {
        out.frame = performance.now() - t0;
        const c = new MessageChannel();
        c.port1.onmessage = () => {
          out.painted = performance.now() - t0;
          const trip = window.__benchTrips.find((t) => t.query === q && t.started >= t0);
          out.trip = trip ? trip.ms : null;
          resolve(out);
        };
        c.port2.postMessage(0);
      });
    };
    const observer = new MutationObserver(check);
    observer.observe(results, { subtree: true, childList: true, characterData: true, attributes: true });
    t0 = performance.now();
    key(text);
    check();
  });
  (async () => {
    key("");
    for (let i = 0; i < 600 && !results.querySelector(".empty-state:not(.search-none)"); i++) await sleep(10);
    await sleep(100);
    window.__benchTrips.length = 0;
    const letters = Array.from(query), out = [];
    for (let n = 1; n <= letters.length; n++) {
      out.push(await stroke(letters.slice(0, n).join("")));
      await sleep(50);
    }
    done(out);
  })().catch((e) => done("errore: " + e.message));)JS";

struct Keystroke {
  std::string text;
  double dom, frame, painted;
  std::optional<double> trip;
};

std::optional<std::vector<Keystroke>> type_query(WebDriver& driver, const std::string& query) {
  auto r = driver.execute_async(type_script, Json::array({query}));
  if (!r || !r->is_array()) {
    std::fprintf(stderr, "typing «%s»: %s\n", query.c_str(), r ? r->dump().substr(0, 300).c_str() : r.error().c_str());
    return std::nullopt;
  }
  std::vector<Keystroke> out;
  for (const auto& k : *r) {
    if (k["error"].is_string()) std::fprintf(stderr, "«%s»: %s\n", k["text"].get<std::string>().c_str(), k["error"].get<std::string>().c_str());
    out.push_back({k["text"].get<std::string>(), k["dom"].get<double>(), k["frame"].get<double>(), k["painted"].get<double>(),
                   k["trip"].is_number() ? std::optional<double>(k["trip"].get<double>()) : std::nullopt});
  }
  return out;
}

struct Memory {
  double web_mib = NAN, ui_mib = NAN;
};

// The web process and the application (the UI process) below the driver.
Memory memory_of(pid_t driver) {
  Memory m;
  for (const auto& p : process_tree(driver)) {
    if (p.name.starts_with("WebKitWebProces")) m.web_mib = std::isnan(m.web_mib) ? p.rss_kib / 1024.0 : m.web_mib + p.rss_kib / 1024.0;
    if (p.name.starts_with("corvia-wiki-ai")) m.ui_mib = p.rss_kib / 1024.0;
  }
  return m;
}

}  // namespace

int sources_journey(const TabsJourney& j) {
  const fs::path root = j.search / "wikis" / "archivio";
  if (!fs::exists(root / database::kIndexDatabaseName)) {
    std::fprintf(stderr, "no generated wiki at %s: run bench-search once (or copy its bench-data/retrieval here)\n",
                 root.c_str());
    return 1;
  }
  const int count = std::getenv("CORVIA_BENCH_SEARCH_QUERIES") ? std::atoi(std::getenv("CORVIA_BENCH_SEARCH_QUERIES")) : 200;
  std::printf("\n\"Fonti originali\" on %s (%.0f MB), %d queries typed letter by letter (goals: key -> results on screen "
              "p99 under 100 ms; the core's part under 30 ms at the median)\nload average before: %s\n",
              root.c_str(), static_cast<double>(fs::file_size(root / database::kIndexDatabaseName)) / 1e6, count,
              load_average().c_str());
  const fs::path home = j.work / "sources-home";
  fs::create_directories(home);
  // The generated folder is registered where it lies: `wiki create` on a folder that already
  // holds the wiki keeps its database.
  auto wiki = run_cli(j.app, home, j.work, {"wiki", "create", "Archivio", (j.search / "wikis").string(), "--json"});
  if (!wiki || !wiki->contains("id")) return 1;

  auto session = open_window(j.app, j.display, home);
  int status = 1;
  std::vector<Keystroke> all, prefixes;
  std::map<std::string, std::vector<double>> by_prefix;
  Memory memory;
  if (!session.driver || !wait_in_page(*session.driver, "document.querySelector(\".app-shell[data-ready='1']\") && "
                                                         "document.querySelector('.mode-tabs')")) {
    std::fprintf(stderr, "the window did not come up under WebKitWebDriver\n");
  } else if (auto timed = session.driver->execute_async(search_setup_script); !timed || !timed->is_boolean()) {
    std::fprintf(stderr, "the search field did not show: %s\n", timed ? timed->dump().c_str() : timed.error().c_str());
  } else {
    if (!timed->get<bool>()) std::printf("  (the bridge's round trips could not be timed in this WebKit)\n");
    const auto queries = make_queries(count);
    bool ok = type_query(*session.driver, "avvio").has_value();  // warms the page and the core
    const auto started = now_ns();
    for (std::size_t q = 0; ok && q < queries.size(); ++q) {
      auto strokes = type_query(*session.driver, queries[q]);
      if (!strokes) ok = false;
      else all.insert(all.end(), strokes->begin(), strokes->end());
      if (q % 20 == 19) {
        std::printf("  %zu queries, %zu keystrokes, %.0f s\n", q + 1, all.size(), static_cast<double>(now_ns() - started) / 1e9);
        std::fflush(stdout);
      }
    }
    for (const char* prefix : {"per", "con", "co", "de", "di", "a"}) {
      for (int r = 0; ok && r < 10; ++r) {
        auto strokes = type_query(*session.driver, prefix);
        if (!strokes) ok = false;
        else {
          prefixes.push_back(strokes->back());
          by_prefix[prefix].push_back(strokes->back().painted);
        }
      }
    }
    memory = memory_of(session.driver_pid);
    status = ok ? 0 : 1;
  }
  session.driver.reset();
  stop(session.driver_pid);
  if (status != 0) return status;

  // The core's part: the same texts in this process, on the same wiki, the window closed.
  (void)database::search_passages(root, "avvio", 0, 20);
  std::vector<double> core, core_prefix;
  std::size_t empty = 0;
  for (auto* list : {&all, &prefixes}) {
    for (const auto& k : *list) {
      const auto t0 = now_ns();
      auto page = database::search_passages(root, text::trim(k.text), 0, 20);
      const double ms = static_cast<double>(now_ns() - t0) / 1e6;
      if (!page) {
        std::fprintf(stderr, "search_passages «%s»: %s\n", k.text.c_str(), page.error().message().c_str());
        return 1;
      }
      if (list == &all) empty += page->items.empty() ? 1 : 0;
      (list == &all ? core : core_prefix).push_back(ms);
    }
  }

  const auto column = [](const std::vector<Keystroke>& v, auto field) {
    std::vector<double> out;
    for (const auto& k : v) {
      if (auto x = field(k)) out.push_back(*x);
    }
    return out;
  };
  const auto painted = [](const Keystroke& k) { return std::optional<double>(k.painted); };
  const auto dom = [](const Keystroke& k) { return std::optional<double>(k.dom); };
  const auto frame_wait = [](const Keystroke& k) { return std::optional<double>(k.frame - k.dom); };
  const auto drawing = [](const Keystroke& k) { return std::optional<double>(k.painted - k.frame); };
  const auto trip = [](const Keystroke& k) { return k.trip; };
  const auto page_own = [](const Keystroke& k) { return k.trip ? std::optional<double>(k.dom - *k.trip) : std::nullopt; };
  std::printf("%zu keystrokes of %d queries (%zu with no passage)\n", all.size(), count, empty);
  print_row("key -> results on screen", column(all, painted), 100);
  print_row("  of which key -> results in the page", column(all, dom));
  print_row("    of which the bridge's round trip", column(all, trip));
  print_row("    of which the page's own part (the rest)", column(all, page_own));
  print_row("  results in the page -> next frame begins", column(all, frame_wait));
  print_row("  frame: style, layout, paint", column(all, drawing));
  print_row("the core: search_passages in process, same texts", core, 30, 50);
  std::printf("short common prefixes, typed alone 10 times each (the last key):\n");
  print_row("all of them: key -> results on screen", column(prefixes, painted), 100);
  print_row("  of which the bridge's round trip", column(prefixes, trip));
  print_row("  the core in process", core_prefix);
  for (const auto& [prefix, v] : by_prefix) print_row(("«" + prefix + "» key -> results on screen").c_str(), v);
  std::printf("memory after the typing: web process %.0f MiB, application %.0f MiB\n", memory.web_mib, memory.ui_mib);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}

// ---- the preview ---------------------------------------------------------------------

namespace {

// Clicks citation arguments[0] and waits for page arguments[1] on screen: the moments from
// the click to the image element in the page (the core's page and the bridge), its load
// event, its decode() and the frame that shows it. The preview is closed first.
const char* const citation_script = R"JS(
  const [which, page] = arguments; const done = arguments[arguments.length - 1];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    const close = document.querySelector(".preview .preview-close");
    if (close) close.click();
    for (let i = 0; i < 500 && document.querySelector(".preview"); i++) await sleep(10);
    await sleep(100);
    const citation = document.querySelectorAll(".chat-turn .citation")[which];
    const suffix = "/" + page + ".png";
    const image = () => {
      const img = document.querySelector(".preview .pdf-page img");
      return img && img.getAttribute("src")?.endsWith(suffix) && !document.querySelector(".pdf-frame.is-turning") ? img : null;
    };
    const out = {};
    const t0 = performance.now();
    citation.click();
    const img = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => { observer.disconnect(); reject(new Error("no image of page " + page)); }, 60000);
      const check = () => { const i = image(); if (i) { observer.disconnect(); clearTimeout(timer); resolve(i); } };
      const observer = new MutationObserver(check);
      observer.observe(document.body, { subtree: true, childList: true, attributes: true });
      check();
    });
    out.element = performance.now() - t0;
    if (!img.complete) await new Promise((r) => { img.addEventListener("load", r, { once: true }); img.addEventListener("error", r, { once: true }); });
    out.loaded = performance.now() - t0;
    await img.decode().catch(() => {});
    out.decoded = performance.now() - t0;
    await new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); }));
    out.painted = performance.now() - t0;
    out.natural = [img.naturalWidth, img.naturalHeight];
    out.boxes = document.querySelectorAll(".preview .word-box").length;
    out.where = document.querySelector(".preview-where")?.textContent ?? "";
    done(out);
  })().catch((e) => done("errore: " + e.message));)JS";

struct Shown {
  double element, loaded, decoded, painted;
  int boxes;
  std::string where;
};

std::optional<Shown> click_citation(WebDriver& driver, int which, int page) {
  auto r = driver.execute_async(citation_script, Json::array({which, page}));
  if (!r || !r->is_object()) {
    std::fprintf(stderr, "citation %d: %s\n", which, r ? r->dump().substr(0, 300).c_str() : r.error().c_str());
    return std::nullopt;
  }
  return Shown{(*r)["element"].get<double>(), (*r)["loaded"].get<double>(), (*r)["decoded"].get<double>(),
               (*r)["painted"].get<double>(), (*r)["boxes"].get<int>(), (*r)["where"].get<std::string>()};
}

void print_shown(const char* what, const Shown& s, double goal) {
  std::printf("  %-34s %7.1f ms (image element %.1f, loaded %.1f, decoded %.1f); %d words marked, «%s»  -> goal (< %.0f ms) %s\n",
              what, s.painted, s.element, s.loaded, s.decoded, s.boxes, s.where.c_str(), goal,
              s.painted < goal ? "met" : "missed");
}

}  // namespace

int preview_journey(const TabsJourney& j) {
  constexpr int kPage = 150, kPages = 300;
  const char* names[2] = {"text-300", "scan-300"};
  for (const char* name : names) {
    if (!fs::exists(j.preview / (std::string(name) + ".pdf"))) {
      std::fprintf(stderr, "no %s.pdf in %s: python3 bench/preview/make_corpus.py %s\n", name, j.preview.c_str(), j.preview.c_str());
      return 1;
    }
  }
  std::printf("\nthe preview: page %d of two %d-page PDFs (goals: text page under 250 ms; scanned under 1.5 s the first "
              "time, under 250 ms after; no memory growth past 10 previews)\nload average before: %s\n",
              kPage, kPages, load_average().c_str());
  const fs::path home = j.work / "preview-home";
  fs::create_directories(home / "wikis");
  auto wiki = run_cli(j.app, home, j.work, {"wiki", "create", "Manuali", (home / "wikis").string(), "--json"});
  if (!wiki || !wiki->contains("id")) return 1;
  const fs::path root = (*wiki)["rootPath"].get<std::string>();
  std::string excerpts[2];
  {
    auto db = database::Connection::open(root / database::kIndexDatabaseName);
    if (!db || !database::initialize_wiki(*db) || !db->exec("BEGIN")) return 1;
    for (int d = 0; d < 2; ++d) {
      const std::string name = std::string(names[d]) + ".pdf";
      auto doc = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, ?3, 'pdf')");
      doc->bind(1, std::string_view(name)).bind(2, std::string_view((j.preview / name).string()));
      doc->bind(3, std::string_view(std::string("bench-") + names[d]));
      if (!doc->run()) return 1;
      const auto id = db->last_insert_rowid();
      for (int page = 1; page <= kPages; ++page) {
        auto text = files::read_whole(j.preview / (std::string(names[d]) + "-" + std::to_string(page) + ".txt"));
        if (!text) return 1;
        auto chunk = db->prepare("INSERT INTO chunks(document_id, page, content) VALUES(?1, ?2, ?3)");
        chunk->bind(1, id).bind(2, static_cast<std::int64_t>(page)).bind(3, std::string_view(*text));
        if (!chunk->run()) return 1;
        if (page == kPage) {
          const auto cut = text->rfind(' ', 280);
          excerpts[d] = text->substr(0, cut == std::string::npos ? 280 : cut);
        }
      }
    }
    if (!db->exec("COMMIT")) return 1;
  }
  Json citations = Json::array();
  for (int d = 0; d < 2; ++d) {
    const std::string name = std::string(names[d]) + ".pdf";
    citations.push_back({{"documentName", name},
                         {"documentPath", (j.preview / name).string()},
                         {"page", kPage},
                         {"section", Json()},
                         {"excerpt", excerpts[d]},
                         {"wikiPath", root.string() + "/sources/" + names[d] + ".md"}});
  }
  Json turn = {{"id", "1765000000000-bench-preview"},
               {"question", "Che cosa dicono i due manuali alla pagina 150?"},
               {"answer", {{"answer", "Il manuale a stampa [Fonte 1] e quello scansionato [Fonte 2] ne parlano alla pagina 150."},
                           {"citations", citations},
                           {"insufficientSources", false}}},
               {"error", Json()},
               {"createdAt", "2025-12-06T10:00:00.000Z"}};
  if (!run_cli(j.app, home, j.work, {"invoke", "sync_chat_history", Json{{"wikiId", (*wiki)["id"]}, {"turns", Json::array({turn})}}.dump()})) {
    return 1;
  }
  // What a first sight of the scanned page costs is the recognition: no words kept from before.
  std::error_code ec;
  fs::remove_all(root / ".corvia" / "ocr-boxes", ec);

  lm_standin::Server standin{lm_standin::Script{}};
  if (!standin.start()) return 1;
  auto session = open_window(j.app, j.display, home);
  int status = 1;
  if (!session.driver || !wait_in_page(*session.driver, "document.querySelector(\".app-shell[data-ready='1']\")")) {
    std::fprintf(stderr, "the window did not come up under WebKitWebDriver\n");
  } else if (auto shown = session.driver->execute_async(connect_script, Json::array({standin.endpoint(), 1, "Manuali"}));
             !shown || !shown->is_number()) {
    std::fprintf(stderr, "the conversation did not show: %s\n", shown ? shown->dump().c_str() : shown.error().c_str());
  } else {
    auto& d = *session.driver;
    const auto text_first = click_citation(d, 0, kPage);
    const auto scan_first = click_citation(d, 1, kPage);
    const auto text_again = click_citation(d, 0, kPage);
    const auto scan_again = click_citation(d, 1, kPage);
    if (text_first && scan_first && text_again && scan_again) {
      std::printf("click on the citation -> page %d on screen:\n", kPage);
      print_shown("text page, first time", *text_first, 250);
      print_shown("text page, second time", *text_again, 250);
      print_shown("scanned page, first time", *scan_first, 1500);
      print_shown("scanned page, second time", *scan_again, 250);
      const Memory start = memory_of(session.driver_pid);
      std::vector<Memory> after;
      std::vector<double> text_times, scan_times;
      for (int i = 0; i < 100; ++i) {
        auto s = click_citation(d, i % 2, kPage);
        if (!s) break;
        (i % 2 ? scan_times : text_times).push_back(s->painted);
        after.push_back(memory_of(session.driver_pid));
      }
      if (after.size() == 100) {
        std::printf("100 previews in turn (the two citations, the preview closed between them):\n");
        print_row("text page, click -> on screen", text_times, 250, 50);
        print_row("scanned page (words kept), click -> on screen", scan_times, 250, 50);
        double web_peak = 0, ui_peak = 0;
        for (const auto& m : after) {
          web_peak = std::max(web_peak, m.web_mib);
          ui_peak = std::max(ui_peak, m.ui_mib);
        }
        std::printf("  VmRSS (MiB)            %10s %10s\n", "web", "UI");
        std::printf("  before the 100         %10.0f %10.0f\n", start.web_mib, start.ui_mib);
        for (int n : {1, 10, 25, 50, 75, 100}) {
          std::printf("  after %-3d previews     %10.0f %10.0f\n", n, after[n - 1].web_mib, after[n - 1].ui_mib);
        }
        std::printf("  peak over the 100      %10.0f %10.0f\n", web_peak, ui_peak);
        std::printf("  growth from 10 to 100: web %+.0f MiB, UI %+.0f MiB\n", after[99].web_mib - after[9].web_mib,
                    after[99].ui_mib - after[9].ui_mib);
        status = 0;
      }
    }
  }
  session.driver.reset();
  stop(session.driver_pid);
  standin.stop();
  std::printf("load average after: %s\n", load_average().c_str());
  return status;
}

}  // namespace corvia::bench
