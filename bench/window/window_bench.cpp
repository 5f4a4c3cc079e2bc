// The window, measured under Xvfb:
//
// 1. Start-up: from the process start to the page's first command reply, median of 10 starts,
//    and the executable's size with the page inside. Goal: the first reply in under 0.5 s.
//    The program notes the moment of its first reply in the file CORVIA_BENCH_FIRST_REPLY
//    names (CLOCK_MONOTONIC, the clock used here too).
// 2. A question in a wiki whose conversation holds 500 turns, in the real window driven
//    through WebKitWebDriver: (a) from the click on the send button to the "searching" stage
//    painted on screen, (b) from the stand-in LM Studio's reply to the answer painted on
//    screen. Goal: each under 100 ms. The same with an empty conversation, for comparison.
//    See `arm_script` and `chat_benchmark` for how each moment is taken.
//
// CORVIA_BENCH_QUESTIONS (default 12) sets the number of questions of each run.
// `bench-window startup` measures the start-up only; CORVIA_BENCH_BASELINE=<another build's
// corvia-wiki-ai> alternates its starts with this build's and prints its median too.
//
// `bench-window sources [FOLDER]`, `bench-window preview [FOLDER]` and `bench-window tabs`
// (both) measure the tabs "Fonti originali" and the preview instead; see tabs_journey.cpp.
//
// The benchmark starts its own Xvfb (needs the xvfb package) on a free display number and
// starts corvia-wiki-ai from the build folder with a fresh home folder each time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "lm-standin/standin.hpp"
#include "shell/assets.hpp"
#include "util/json.hpp"
#include "harness.hpp"
#include "import_journey.hpp"
#include "tabs_journey.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvia::bench;

// One start: seconds from spawn to the first reply, or nullopt after 30 s.
std::optional<double> one_start(const fs::path& app, const std::string& display, const fs::path& work, int run) {
  const fs::path home = work / ("home-" + std::to_string(run));
  fs::create_directories(home);
  const fs::path mark = work / ("first-reply-" + std::to_string(run));
  const long long start = now_ns();
  const pid_t pid = spawn({app.string()},
                          {"DISPLAY=" + display, "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                           "XDG_CACHE_HOME=" + (home / "cache").string(), "CORVIA_BENCH_FIRST_REPLY=" + mark.string()},
                          true);
  std::optional<double> seconds;
  for (int i = 0; i < 3000 && pid > 0; ++i) {
    std::ifstream in(mark);
    long long at = 0;
    if (in >> at) {
      seconds = static_cast<double>(at - start) / 1e9;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop(pid);
  return seconds;
}


// ---- A question in a conversation of 500 turns ----

// 500 answered turns as a person's long conversation leaves them: a question, an answer of a
// few lines and two citations each.
std::vector<corvia::Json> long_conversation(const fs::path& documents, const std::string& root_path) {
  std::vector<corvia::Json> turns;
  const long long base = 1765000000000LL;
  for (int i = 0; i < 500; ++i) {
    char created[32];
    const std::time_t seconds = static_cast<std::time_t>(base / 1000 + i * 60);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    corvia::Json citations = corvia::Json::array();
    for (int c = 0; c < 2; ++c) {
      citations.push_back({{"documentName", c == 0 ? "biblioteca.pdf" : "nota-frantoio.md"},
                           {"documentPath", (documents / (c == 0 ? "biblioteca.pdf" : "nota-frantoio.md")).string()},
                           {"page", c == 0 ? corvia::Json(1 + i % 3) : corvia::Json()},
                           {"section", corvia::Json()},
                           {"excerpt", "La biblioteca comunale ha ricevuto in dono cento libri per ragazzi; il frantoio "
                                       "della valle ha raccolto quattrocentoventi quintali di olive."},
                           {"wikiPath", root_path + "/sources/source-" + std::to_string(c + 1) + ".md"}});
    }
    corvia::Json answer = {{"answer", "Risposta " + std::to_string(i + 1) +
                                          ": secondo le fonti la biblioteca riceve i libri in dono [Fonte 1],\n"
                                          "mentre il frantoio consegna l'olio nuovo il sabato mattina [Fonte 2].\n"
                                          "Le due notizie vengono da documenti diversi della stessa Wiki."},
                           {"citations", citations},
                           {"insufficientSources", false}};
    turns.push_back({{"id", std::to_string(base + i * 60000LL) + "-bench" + std::to_string(i)},
                     {"question", "Domanda " + std::to_string(i + 1) + ": che cosa dicono le fonti della biblioteca?"},
                     {"answer", answer},
                     {"error", corvia::Json()},
                     {"createdAt", created}});
  }
  return turns;
}

// Types the question into the composer and sets up the watch of one question (and, asked to,
// clicks send 100 ms later): the moment of the click on the send button (the event's own
// time stamp), the moment the searching stage
// and then the answer enter the page, and the moment each was painted (the task that follows
// the next animation frame, which runs once that frame is on screen). Times are wall-clock
// milliseconds: performance.timeOrigin + the page's high-resolution clock.
const char* const arm_script = R"(
  const [question] = arguments;
  const ta = document.querySelector("form.composer textarea");
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(ta, question);
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  const wall = (t) => performance.timeOrigin + t;
  // The page's own work around a question that may hold up a frame: writing the local copy
  // and scrolling to the end, each timed where it runs.
  if (!window.__benchCalls) {
    window.__benchCalls = [];
    const timed = (owner, name) => {
      const original = owner[name];
      owner[name] = function (...args) {
        const start = performance.now();
        try { return original.apply(this, args); } finally {
          window.__benchCalls.push({ name, at: wall(start), ms: performance.now() - start });
        }
      };
    };
    timed(Storage.prototype, "setItem");
    timed(Element.prototype, "scrollIntoView");
  }
  window.__benchCalls.length = 0;
  const answersBefore = document.querySelectorAll(".chat-turn .answer").length;
  window.__benchRun = new Promise((resolve) => {
    const out = {};
    const check = () => { if (out.searchingPainted && out.answerPainted) { observer.disconnect(); out.calls = [...window.__benchCalls]; resolve(out); } };
    const afterPaint = (key) => requestAnimationFrame(() => {
      out[key + "Frame"] = wall(performance.now());
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { out[key] = wall(performance.now()); check(); };
      channel.port2.postMessage(0);
    });
    const onClick = (e) => {
      if (!e.target.closest("form.composer button[type=submit]")) return;
      out.click = wall(e.timeStamp);
      document.removeEventListener("click", onClick, true);
    };
    document.addEventListener("click", onClick, true);
    let searching = false, answered = false;
    const observer = new MutationObserver(() => {
      if (!searching) {
        const t = document.querySelector(".thinking");
        if (t && t.textContent.includes("Sto cercando nelle fonti")) { searching = true; out.searchingInPage = wall(performance.now()); afterPaint("searchingPainted"); }
      }
      if (!answered && document.querySelectorAll(".chat-turn .answer").length > answersBefore) {
        answered = true; out.answerInPage = wall(performance.now()); afterPaint("answerPainted");
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const send = document.querySelector("form.composer button[type=submit]");
  if (arguments[1]) setTimeout(() => send.click(), 100);
  return send.disabled;)";

// What a change of the conversation costs the page besides drawing, measured once: the
// local copy (the whole list as JSON, written to local storage) and a full layout of the
// conversation.
const char* const costs_script = R"(
  const key = Object.keys(localStorage).find((k) => k.startsWith("corvia-wiki-ai:chat:"));
  const text = key ? localStorage.getItem(key) : "[]";
  const turns = JSON.parse(text);
  let t = performance.now();
  const again = JSON.stringify(turns);
  const stringify = performance.now() - t;
  t = performance.now();
  if (key) localStorage.setItem(key, again);
  const store = performance.now() - t;
  const conversation = document.querySelector(".conversation");
  t = performance.now();
  conversation.style.width = "99%";
  void conversation.scrollHeight;
  const layout = performance.now() - t;
  conversation.style.width = "";
  void conversation.scrollHeight;
  return { bytes: again.length, stringify, store, layout, elements: conversation.querySelectorAll("*").length };)";

// The page's frame rate while nothing changes: 30 animation frames in a row.
const char* const frames_script = R"(
  const done = arguments[arguments.length - 1];
  const times = [];
  const running = () => document.getAnimations().map((a) =>
    (a.animationName ?? a.transitionProperty ?? "animation") + " on " + (a.effect?.target?.className || a.effect?.target?.tagName || "?"));
  const step = (t) => { times.push(t); if (times.length < 31) requestAnimationFrame(step); else {
    const gaps = times.slice(1).map((x, i) => x - times[i]).sort((a, b) => a - b);
    done({ median: gaps[15], worst: gaps[29], animations: [...new Set(running())].slice(0, 6) }); } };
  // Two seconds first, for the scrolling that follows the loading to end.
  setTimeout(() => requestAnimationFrame(step), 2000);)";

// The first frame after a quiet moment: a change to the page after 1 s with nothing to draw,
// from the change to the next frame's start and to that frame on screen; 6 times.
const char* const wake_script = R"(
  const done = arguments[arguments.length - 1];
  const marker = document.createElement("div");
  marker.style.cssText = "position:fixed;left:0;bottom:0;width:4px;height:4px;background:#fff;pointer-events:none";
  document.body.appendChild(marker);
  const starts = [], painted = [];
  const once = (n) => setTimeout(() => {
    const t0 = performance.now();
    marker.style.background = n % 2 ? "#fff" : "#fefefe";
    requestAnimationFrame(() => {
      starts.push(performance.now() - t0);
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        painted.push(performance.now() - t0);
        if (n < 5) once(n + 1); else {
          marker.remove();
          const mid = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
          done({ start: mid(starts), painted: mid(painted), worst: Math.max(...painted) });
        }
      };
      channel.port2.postMessage(0);
    });
  }, 1000);
  once(0);)";

const char* const collect_script = R"(
  const done = arguments[arguments.length - 1];
  window.__benchRun.then((out) => setTimeout(() => done(out), 300));)";

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  [[nodiscard]] double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  [[nodiscard]] double worst() const { return *std::max_element(values.begin(), values.end()); }
};

void print_figure(const char* what, const Figures& f, bool goal) {
  std::printf("  %-62s median %7.1f ms, worst %7.1f ms%s\n", what, f.median(), f.worst(),
              goal ? (f.worst() < 100 ? "  -> goal met" : (f.median() < 100 ? "  -> goal met by the median only" : "  -> goal missed")) : "");
}

int chat_benchmark(const fs::path& app, const std::string& display, const fs::path& work, int questions, int held) {
  // The send button is clicked by the page itself a moment after the watch is set, so that no
  // WebDriver command is in flight while the moments are taken (a WebDriver click waits on
  // the page itself, which adds its own delay to the first frame); CORVIA_BENCH_DRIVER_CLICK=1
  // clicks through WebDriver instead, as a pointer does.
  const bool in_page = std::getenv("CORVIA_BENCH_DRIVER_CLICK") == nullptr;
  std::printf("\nquestion in a conversation of %d turns%s\n", held, held >= 500 ? " (goal: each under 100 ms)" : ", for comparison");
  const fs::path home = work / ("chat-home-" + std::to_string(held));
  fs::create_directories(home / "wikis");
  const fs::path documents = fs::path(CORVIA_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / "documents";
  auto wiki = run_cli(app, home, work, {"wiki", "create", "Archivio", (home / "wikis").string(), "--json"});
  if (!wiki || !wiki->contains("id")) return 1;
  const std::string id = std::to_string((*wiki)["id"].get<long long>());
  if (!run_cli(app, home, work, {"import", id, documents.string(), "--json"})) return 1;
  // The command takes at most 200 answered turns per call; 50 at a time keeps the argument
  // well under the system's limit for one argument.
  auto turns = long_conversation(documents, (*wiki)["rootPath"].get<std::string>());
  turns.resize(static_cast<std::size_t>(held));
  for (std::size_t i = 0; i < turns.size(); i += 50) {
    corvia::Json args = {{"wikiId", (*wiki)["id"]}, {"turns", corvia::Json::array()}};
    for (std::size_t j = i; j < std::min(turns.size(), i + 50); ++j) args["turns"].push_back(turns[j]);
    if (!run_cli(app, home, work, {"invoke", "sync_chat_history", args.dump()})) return 1;
  }
  auto history = run_cli(app, home, work, {"invoke", "chat_history", corvia::Json{{"wikiId", (*wiki)["id"]}}.dump()});
  if (!history || !history->is_array() || history->size() != static_cast<std::size_t>(held)) {
    std::fprintf(stderr, "the core holds %zu turns, not %d\n", history && history->is_array() ? history->size() : 0, held);
    return 1;
  }

  // The stand-in notes the wall-clock moment its handler has the reply ready; the HTTP
  // library writes the few kilobytes to the socket right after it returns.
  std::atomic<long long> replied_ns{0};
  // A model takes its time to write: the page is idle again when the reply comes, as it is
  // with LM Studio, rather than still drawing the stage that came just before.
  corvia::lm_standin::Script script;
  script.chat_delay = std::chrono::milliseconds(800);
  corvia::lm_standin::Server standin(script);
  standin.on_answer([&](const std::string& method, const std::string& path, int) {
    if (method == "POST" && path == "/api/v1/chat") replied_ns.store(realtime_ns());
  });
  if (!standin.start()) return 1;

  auto session = open_window(app, display, home);
  auto& driver = session.driver;
  int status = 1;
  if (driver && wait_in_page(*driver, "document.querySelector(\".app-shell[data-ready='1']\")")) {
    auto shown = driver->execute_async(connect_script, corvia::Json::array({standin.endpoint(), held, nullptr}));
    if (!shown || !shown->is_number() || shown->get<int>() < held) {
      std::fprintf(stderr, "the workspace did not show %d turns: %s\n", held, shown ? shown->dump().c_str() : shown.error().c_str());
    } else {
      // CORVIA_BENCH_TRY_CSS: a style sheet added to the page before measuring, to try a
      // remedy without rebuilding the page (for instance content-visibility on the turns).
      if (const char* css = std::getenv("CORVIA_BENCH_TRY_CSS"); css && *css) {
        std::printf("  with the style sheet: %s\n", css);
        (void)driver->execute("const s = document.createElement('style'); s.textContent = arguments[0]; "
                              "document.head.appendChild(s);",
                              corvia::Json::array({css}));
      }
      if (auto costs = driver->execute(costs_script); costs && costs->is_object()) {
        std::printf("  the page: local copy %.0f KB (JSON %.1f ms, storage %.1f ms); conversation of %d elements, "
                    "full layout %.1f ms\n",
                    (*costs)["bytes"].get<double>() / 1024, (*costs)["stringify"].get<double>(),
                    (*costs)["store"].get<double>(), (*costs)["elements"].get<int>(), (*costs)["layout"].get<double>());
      }
      if (auto frames = driver->execute_async(frames_script); frames && frames->is_object()) {
        std::string animations;
        for (const auto& a : (*frames)["animations"]) animations += (animations.empty() ? "" : ", ") + a.get<std::string>();
        std::printf("  the window when idle: one frame each %.1f ms (median), worst gap %.1f ms; running: %s\n",
                    (*frames)["median"].get<double>(), (*frames)["worst"].get<double>(),
                    animations.empty() ? "no animation" : animations.c_str());
      }
      if (auto wake = driver->execute_async(wake_script); wake && wake->is_object()) {
        std::printf("  after 1 s with nothing to draw, a change: next frame begins after %.1f ms, is on screen after "
                    "%.1f ms (median of 6), worst %.1f ms\n",
                    (*wake)["start"].get<double>(), (*wake)["painted"].get<double>(), (*wake)["worst"].get<double>());
      }
      Figures to_searching_dom, to_searching, to_answer_dom, to_answer, frame_searching, paint_searching, frame_answer,
          paint_answer, own_searching, own_answer;
      for (int q = 0; q < questions; ++q) {
        const std::string question = "Dove si ritira l'olio nuovo del frantoio? (" + std::to_string(q + 1) + ")";
        auto armed = driver->execute(arm_script, corvia::Json::array({question, in_page}));
        if (!armed || !armed->is_boolean() || armed->get<bool>()) {
          std::fprintf(stderr, "question %d: the send button is not ready\n", q + 1);
          break;
        }
        replied_ns.store(0);
        if (auto clicked = in_page ? std::expected<void, std::string>() : driver->click("form.composer button[type=submit]"); !clicked) {
          std::fprintf(stderr, "%s\n", clicked.error().c_str());
          break;
        }
        auto out = driver->execute_async(collect_script);
        if (!out || !out->is_object() || !out->contains("click") || replied_ns.load() == 0) {
          std::fprintf(stderr, "question %d: %s\n", q + 1, out ? out->dump().c_str() : out.error().c_str());
          break;
        }
        const double click = (*out)["click"].get<double>();
        const double replied = static_cast<double>(replied_ns.load()) / 1e6;
        to_searching_dom.add((*out)["searchingInPage"].get<double>() - click);
        to_searching.add((*out)["searchingPainted"].get<double>() - click);
        to_answer_dom.add((*out)["answerInPage"].get<double>() - replied);
        to_answer.add((*out)["answerPainted"].get<double>() - replied);
        double own_before_searching = 0, own_before_answer = 0;
        for (const auto& call : (*out)["calls"]) {
          const double at = call["at"].get<double>();
          if (at >= click && at < (*out)["searchingPaintedFrame"].get<double>()) own_before_searching += call["ms"].get<double>();
          if (at >= (*out)["answerInPage"].get<double>() && at < (*out)["answerPaintedFrame"].get<double>()) {
            own_before_answer += call["ms"].get<double>();
          }
        }
        own_searching.add(own_before_searching);
        own_answer.add(own_before_answer);
        frame_searching.add((*out)["searchingPaintedFrame"].get<double>() - (*out)["searchingInPage"].get<double>());
        paint_searching.add((*out)["searchingPainted"].get<double>() - (*out)["searchingPaintedFrame"].get<double>());
        frame_answer.add((*out)["answerPaintedFrame"].get<double>() - (*out)["answerInPage"].get<double>());
        paint_answer.add((*out)["answerPainted"].get<double>() - (*out)["answerPaintedFrame"].get<double>());
        // The next question only once the composer is free again and the page has settled (the
        // conversation scrolls smoothly to the new answer): a person reads before asking again.
        wait_in_page(*driver, "!document.querySelector('.thinking') && !document.querySelector('form.composer textarea').disabled");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      }
      if (to_searching.values.size() == static_cast<std::size_t>(questions)) {
        std::printf("  %d questions, %d turns on screen at the start\n", questions, shown->get<int>());
        print_figure("(a) click on send -> \"searching\" stage painted", to_searching, held >= 500);
        print_figure("    of which: click -> stage in the page", to_searching_dom, false);
        print_figure("              stage in the page -> next frame begins", frame_searching, false);
        print_figure("              frame: style, layout, paint", paint_searching, false);
        print_figure("    local copy + scrolling, before that frame began", own_searching, false);
        print_figure("(b) stand-in reply -> answer painted", to_answer, held >= 500);
        print_figure("    of which: reply -> answer in the page (core, bridge, page)", to_answer_dom, false);
        print_figure("              answer in the page -> next frame begins", frame_answer, false);
        print_figure("              frame: style, layout, paint", paint_answer, false);
        print_figure("    local copy + scrolling, before that frame began", own_answer, false);
        status = 0;
      }
    }
  } else {
    std::fprintf(stderr, "the window did not come up under WebKitWebDriver\n");
  }
  driver.reset();
  stop(session.driver_pid);
  standin.stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path app = fs::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai";
  // `bench-window import [FOLDER]` runs only the import journey (minutes); without arguments
  // it runs last, when its folder has been prepared.
  const bool only_import = argc > 1 && std::string(argv[1]) == "import";
  const std::string run = argc > 1 ? argv[1] : "";
  if (run == "sources" || run == "preview" || run == "tabs") {
    // A folder given replaces the data of the one run named: bench-search's generated wiki
    // (build/bench-data/retrieval, written to by the window: a copy) or make_corpus.py's PDFs.
    const fs::path data = fs::path(CORVIA_BINARY_DIR) / "bench-data";
    const fs::path given = argc > 2 ? fs::path(argv[2]) : fs::path();
    TabsJourney tabs{app, {}, {}, run == "sources" && argc > 2 ? given : data / "retrieval",
                     run == "preview" && argc > 2 ? given : data / "preview"};
    auto xvfb = start_xvfb();
    if (!xvfb) {
      std::fprintf(stderr, "Xvfb did not start (package xvfb)\n");
      return 1;
    }
    tabs.display = xvfb->second;
    char pattern[] = "/tmp/corvia-bench-window-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    tabs.work = pattern;
    int status = 0;
    if (run != "preview") status = sources_journey(tabs);
    if (run != "sources") status = std::max(status, preview_journey(tabs));
    stop(xvfb->first);
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return status;
  }
  if (argc > 1 && !only_import && run != "startup") {
    std::fprintf(stderr, "usage: bench-window [startup | import [FOLDER] | sources [FOLDER] | preview [FOLDER] | tabs]\n");
    return 2;
  }
  const fs::path corpus = only_import && argc > 2 ? fs::path(argv[2]) : fs::path(CORVIA_BINARY_DIR) / "bench-data" / "window";
  const fs::path small = fs::path(CORVIA_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / "documents";
  if (only_import) {
    auto xvfb = start_xvfb();
    if (!xvfb) {
      std::fprintf(stderr, "Xvfb did not start (package xvfb)\n");
      return 1;
    }
    char pattern[] = "/tmp/corvia-bench-window-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const int status = import_journey({app, xvfb->second, pattern, corpus, small});
    stop(xvfb->first);
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return status;
  }
  std::printf("window start-up benchmark (goal: first command reply in under 0.5 s)\n");

  std::error_code ec;
  const auto executable = fs::file_size(app, ec);
  std::size_t packed = 0, unpacked = 0;
  for (const auto& asset : corvia::shell::embedded_assets()) {
    packed += asset.brotli.size();
    unpacked += asset.size;
  }
  std::printf("executable: %.1f MiB (%ju bytes); embedded page: %zu files, %zu bytes, %zu Brotli-compressed\n",
              static_cast<double>(executable) / (1024.0 * 1024.0), static_cast<std::uintmax_t>(executable),
              corvia::shell::embedded_assets().size(), unpacked, packed);

  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb did not start (package xvfb)\n");
    return 1;
  }
  char pattern[] = "/tmp/corvia-bench-window-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path work = pattern;

  const auto cold = one_start(app, xvfb->second, work, 0);
  // CORVIA_BENCH_BASELINE=<another corvia-wiki-ai>: its starts alternate with this build's, so
  // that the machine's load falls on both alike, and its median is printed beside.
  const char* baseline_env = std::getenv("CORVIA_BENCH_BASELINE");
  const fs::path baseline = baseline_env && *baseline_env ? fs::absolute(baseline_env) : fs::path();
  if (!baseline.empty()) (void)one_start(baseline, xvfb->second, work, 100);
  std::vector<double> times, baseline_times;
  for (int run = 1; run <= 10; ++run) {
    auto t = one_start(app, xvfb->second, work, run);
    if (!baseline.empty()) {
      if (auto b = one_start(baseline, xvfb->second, work, 100 + run)) baseline_times.push_back(*b);
    }
    if (!t) {
      std::fprintf(stderr, "start %d: no reply within 30 s\n", run);
      continue;
    }
    times.push_back(*t);
  }
  if (!baseline_times.empty()) {
    std::sort(baseline_times.begin(), baseline_times.end());
    std::printf("baseline %s, %zu starts: median %.3f s, min %.3f s, max %.3f s\n", baseline.c_str(),
                baseline_times.size(), baseline_times[baseline_times.size() / 2], baseline_times.front(),
                baseline_times.back());
  }
  if (times.empty()) {
    stop(xvfb->first);
    fs::remove_all(work, ec);
    return 1;
  }
  std::sort(times.begin(), times.end());
  const double median = times.size() % 2 ? times[times.size() / 2]
                                         : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("first start (cold caches): %s\n", cold ? (std::to_string(*cold).substr(0, 5) + " s").c_str() : "no reply");
  std::printf("process start to first reply, %zu starts: median %.3f s, min %.3f s, max %.3f s -> %s\n", times.size(),
              median, times.front(), times.back(), median < 0.5 ? "goal met" : "goal missed");
  std::fflush(stdout);
  if (run == "startup") {
    stop(xvfb->first);
    fs::remove_all(work, ec);
    return 0;
  }

  const int questions = std::getenv("CORVIA_BENCH_QUESTIONS") ? std::atoi(std::getenv("CORVIA_BENCH_QUESTIONS")) : 12;
  // A short conversation first, to tell the cost of the 500 turns from the rest.
  const int small_chat = chat_benchmark(app, xvfb->second, work, std::max(questions, 1), 0);
  const int chat = chat_benchmark(app, xvfb->second, work, std::max(questions, 1), 500);
  int journey = 0;
  if (fs::is_directory(corpus)) {
    journey = import_journey({app, xvfb->second, work, corpus, small});
  } else {
    std::printf("\nimport journey skipped: no folder %s (bench/window/prepare_corpus.sh writes it)\n", corpus.c_str());
  }
  stop(xvfb->first);
  fs::remove_all(work, ec);
  return small_chat != 0 ? small_chat : chat != 0 ? chat : journey;
}
