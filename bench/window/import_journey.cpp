// The import journey, in the real window under Xvfb (software rendering), driven through
// WebKitWebDriver with the stand-in LM Studio in process:
//
// Two wikis, «Archivio» (the four e2e documents, imported beforehand by the command line) and
// «Manuali» (empty). In «Manuali» a small folder is imported through the page first, then the
// large one (bench/window/prepare_corpus.sh: 711 files), each by a click on «+ Cartella» with
// the folder dialog answered through CORVIA_E2E_DIALOG_ANSWER. While the large one runs:
//
// - frames: a requestAnimationFrame recorder in the page, started 3 s before the click, notes
//   every frame; the gaps between frames before the click, from the click to the report,
//   after it, and over the click itself (the click to the first frame on screen). Goal: no
//   gap over 100 ms from the click to the report.
// - script round trips: every 2 s a WebDriver script reads the progress the page shows; the
//   time it takes is the time the page's main thread needed to get to it.
// - actions, one every 10 s in turn, each clicked by the page itself (no WebDriver command in
//   flight while it is timed) and taken to the moment its result is on screen (the task after
//   the next animation frame): «Archivio» in the library → its header painted, and back; the
//   step «Sistema» → «Controllo del sistema» painted; a question in «Archivio» → the answer
//   painted, from the stand-in's reply. Goals: 100 ms, 100 ms, 300 ms. A composer locked by
//   the import in the other wiki is reported as such.
// - memory: every 500 ms, VmRSS of the WebKitWebProcess and of the whole tree of processes
//   the driver started (the application, WebKit's processes, the OCR helper), and the web
//   process's VmHWM. Goal: the web process under 300 MiB. With it, the processors' use: of
//   the whole machine, of that tree, of the web process (the machine is shared; other work
//   slows the window as much as the import does, and shows here).
// - the percent the page shows, every 2 s, beside the time gone and (when the core sends it)
//   the work done: a bar that counts files stalls on a long manual and races over the notes.
//
// Before the imports belonged to their wiki (main at f533bb8, 711 files, shared 2-core machine
// with other builds running): click to report 107 s; after the click the next frame was on
// screen 812 ms later, 5 gaps over 100 ms in the first 3 s, 28 from the click to the report
// (longest 868 ms, p99 70 ms); script round trips median 9.6 ms, worst 460 ms; another wiki's
// header painted in 42 ms (median, worst 176), the system step in 60 ms (worst 102); a question
// in the other wiki impossible (its composer locked: «Chat disponibile al termine
// dell'indicizzazione»); up to 459 progress events in one second; the bar at 97 % after 10 s
// of 107 (it counted files: the 685 notes first, then the manuals and scans); web process
// VmRSS 367 MiB idle, 416 MiB peak (VmHWM 419), the whole tree 843 MiB.
//
// After (main at bb1af54, the machine nearly idle, 3 runs): click to report 38-53 s; the
// percent shown within 4 points of the share of time gone; at most 6 events a second; the
// click's frame on screen in 16-21 ms, but 54-109 gaps over 100 ms to the report (longest
// 518-753 ms, p99 139-187 ms); another wiki's header in 21-27 ms (worst 69), the system step
// 10-20 ms; an answer in the other wiki 86-320 ms after the reply (20-45 ms of it before the
// page has it); web process 385-389 MiB peak, the tree 801-820 MiB. The same with
// WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 (Skia drawing on the processor rather than through
// software GL): 1-2 gaps over 100 ms (both the one after sending a question), the answer in
// 74-99 ms, the web process 288-299 MiB, the tree 726 MiB, and no seconds without frames
// after the window opens.

#include "import_journey.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.hpp"
#include "lm-standin/standin.hpp"
#include "util/json.hpp"

namespace corvia::bench {
namespace {

namespace fs = std::filesystem;

// Starts the page's recorder: frames, the progress as drawn (every change), the core's
// import-progress events as they arrive, the click on «+ Cartella» and the report.
const char* const recorder_script = R"(
  const old = window.__benchImport;
  if (old) { old.stopped = true; old.observer.disconnect(); old.unlisten?.(); }
  const rec = { frames: [], states: [], events: [], actions: [], armed: performance.now(), click: null,
                firstFrame: null, firstPaint: null, report: null, reportPainted: null, stopped: false,
                oldReport: document.querySelector(".import-report") };
  window.__benchImport = rec;
  const frame = (t) => { if (rec.stopped) return; rec.frames.push(t); requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const progress = () => {
    const p = document.querySelector(".import-progress");
    if (!p) return null;
    const bar = p.querySelector("progress");
    return { text: p.textContent.replace(/\s+/g, " ").trim(),
             value: bar && bar.hasAttribute("value") ? Number(bar.value) : null,
             max: bar && bar.hasAttribute("max") ? Number(bar.max) : null };
  };
  rec.progress = progress;
  let last = "";
  rec.observer = new MutationObserver(() => {
    const now = performance.now();
    const p = progress();
    const key = p ? p.text + "|" + p.value + "|" + p.max : "";
    if (key !== last) { last = key; if (p) rec.states.push({ t: now, ...p }); }
    const report = document.querySelector(".import-report");
    if (rec.click !== null && rec.report === null && report && report !== rec.oldReport) {
      rec.report = now;
      requestAnimationFrame(() => {
        const c = new MessageChannel();
        c.port1.onmessage = () => { rec.reportPainted = performance.now(); };
        c.port2.postMessage(0);
      });
    }
  });
  rec.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  rec.unlisten = window.__corvia?.listen?.("import-progress", (p) => rec.events.push({
    t: performance.now(), files: p.filesDone ?? p.processed, total: p.filesTotal ?? p.total,
    workDone: p.workDone ?? null, workTotal: p.workTotal ?? null, wikiId: p.wikiId ?? null,
    documents: p.documentCount ?? null, file: p.currentFile ?? "" }));
  return true;)";

// Clicks «+ Cartella» from the page 50 ms later, noting the click and the first frame after it.
const char* const click_script = R"(
  const rec = window.__benchImport;
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "+ Cartella");
  if (!button || button.disabled) return "the button «+ Cartella» is " + (button ? "disabled" : "missing");
  rec.oldReport = document.querySelector(".import-report");
  const onClick = (e) => {
    if (e.target !== button) return;
    document.removeEventListener("click", onClick, true);
    rec.click = e.timeStamp;
    requestAnimationFrame(() => {
      rec.firstFrame = performance.now();
      // Style and layout of the click's changes, forced here to tell them from painting.
      void document.body.getBoundingClientRect();
      rec.firstLayout = performance.now();
      const c = new MessageChannel();
      c.port1.onmessage = () => { rec.firstPaint = performance.now(); };
      c.port2.postMessage(0);
    });
  };
  document.addEventListener("click", onClick, true);
  setTimeout(() => button.click(), 50);
  return "";)";

// What the page shows now, read every 2 s.
const char* const sample_script = R"(
  const rec = window.__benchImport;
  const last = rec.events[rec.events.length - 1] ?? null;
  return { now: performance.now(), progress: rec.progress(), report: rec.report !== null, events: rec.events.length,
           last, title: document.querySelector("#workspace-title")?.textContent ?? null };)";

// The page's way to time an action: `act` runs in a task of its own 50 ms later; the result
// is the moment `ready()` holds and the moment the frame that shows it is on screen.
const char* const measure_prelude = R"(
  const done = arguments[arguments.length - 1];
  const rec = window.__benchImport;
  const measure = (name, act, ready, timeout = 30000) => {
    const out = { name, origin: performance.timeOrigin };
    let seen = false;
    const finish = (result) => { observer.disconnect(); rec.actions.push({ name, from: out.click, to: performance.now() }); done(result); };
    const check = () => {
      if (seen || out.click === undefined || !ready()) return;
      seen = true;
      out.inPage = performance.now();
      requestAnimationFrame(() => {
        out.frame = performance.now();
        const c = new MessageChannel();
        c.port1.onmessage = () => { out.painted = performance.now(); finish(out); };
        c.port2.postMessage(0);
      });
    };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const loaded = () => [...document.fonts].filter((f) => f.status === "loaded").length;
    setTimeout(() => {
      out.fontsBefore = loaded();
      out.click = performance.now();
      act();
      // The click's own script (the page's handlers and the render they start) against the rest.
      out.script = performance.now() - out.click;
      check();
      // Style and layout of what the click changed, forced once to tell them from painting.
      const t = performance.now();
      void document.body.getBoundingClientRect();
      out.layout = performance.now() - t;
      out.fontsAfter = loaded();
    }, 50);
    setTimeout(() => { if (!seen) finish({ ...out, timeout: true }); }, timeout);
  };
  const title = () => document.querySelector("#workspace-title")?.textContent.trim() ?? null;
)";

// arguments[0]: the wiki to show.
const char* const switch_script = R"(
  const [name] = arguments;
  const entry = [...document.querySelectorAll(".wiki-library button")].find((b) => b.querySelector(".wiki-entry-name")?.textContent === name);
  if (!entry) done({ error: "no wiki " + name + " in the library" });
  else if (title() === name) done({ error: "already on " + name });
  else measure("switch", () => entry.click(), () => title() === name);)";

const char* const system_script = R"(
  const section = [...document.querySelectorAll(".sidebar details")].find((d) => d.textContent.includes("Configurazione"));
  if (section && !section.open) section.querySelector("summary").click();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const step = [...document.querySelectorAll(".sidebar button")].find((b) => b.textContent.includes("Sistema"));
    if (!step) done({ error: "no step Sistema" });
    else measure("system", () => step.click(), () => !!document.querySelector("#system-title"));
  }));)";

// arguments[0]: the question. A composer the import holds is reported, not waited for.
const char* const ask_script = R"(
  const [question] = arguments;
  const ta = document.querySelector("form.composer textarea");
  if (!ta || ta.disabled) {
    done({ locked: true, placeholder: ta?.placeholder ?? null,
           hint: document.querySelector("form.composer")?.textContent.replace(/\s+/g, " ").trim() ?? null });
  } else {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(ta, question);
    ta.dispatchEvent(new Event("input", { bubbles: true }));
    const before = document.querySelectorAll(".chat-turn .answer").length;
    requestAnimationFrame(() => {
      const send = document.querySelector("form.composer button[type=submit]");
      if (!send || send.disabled) done({ locked: true, placeholder: "the send button is disabled", hint: null });
      else measure("ask", () => send.click(), () => document.querySelectorAll(".chat-turn .answer").length > before, 120000);
    });
  })";

const char* const collect_script = R"(
  const rec = window.__benchImport;
  rec.stopped = true;
  rec.observer.disconnect();
  rec.unlisten?.();
  return { frames: rec.frames, states: rec.states, events: rec.events, actions: rec.actions, armed: rec.armed,
           click: rec.click, firstFrame: rec.firstFrame, firstLayout: rec.firstLayout, firstPaint: rec.firstPaint, report: rec.report,
           reportPainted: rec.reportPainted, end: performance.now(), origin: performance.timeOrigin,
           summary: document.querySelector(".import-report summary")?.textContent.replace(/\s+/g, " ").trim() ?? null,
           counts: document.querySelector(".workspace-counts")?.textContent.replace(/\s+/g, " ").trim() ?? null };)";

double number(const Json& j, const char* key, double fallback = NAN) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return fallback;
  return j[key].get<double>();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(index, v.size() - 1)];
}

// Memory and processor use of the tree below the driver, sampled on a thread of its own so
// that a page that does not answer does not stop the sampling. Processor use is in cores
// (1.0 = one processor busy all the time) over each 500 ms; a process that ended within an
// interval is missed for that interval. The machine is shared: what is busy beyond this tree
// is other people's work, and slows the window as much as the import does.
class Sampler {
 public:
  struct Peak {
    double web_mib = 0, tree_mib = 0, app_mib = 0, web_anon_mib = 0;
  };
  struct Cpu {
    double machine = 0, tree = 0, web = 0, ui = 0;  // cores; ui: the application's main (GTK) thread
  };
  struct Moment {
    double wall_ms = 0;  // the end of the interval, CLOCK_REALTIME
    Cpu cpu;
  };
  explicit Sampler(pid_t root) : root_(root), thread_([this] { run(); }) {}
  ~Sampler() {
    stopping_ = true;
    thread_.join();
  }
  void phase(int p) { phase_ = p; }
  Peak peak(int p) {
    std::lock_guard lock(mutex_);
    return peaks_[p];
  }
  Peak latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  Cpu latest_cpu() {
    std::lock_guard lock(mutex_);
    return latest_cpu_;
  }
  // The mean processor use over a phase.
  Cpu mean_cpu(int p) {
    std::lock_guard lock(mutex_);
    const double n = std::max(1, cpu_samples_[p]);
    return {cpu_sums_[p].machine / n, cpu_sums_[p].tree / n, cpu_sums_[p].web / n, cpu_sums_[p].ui / n};
  }
  // Forgets the peaks and means (the web process's VmHWM is its own and stays).
  void reset() {
    std::lock_guard lock(mutex_);
    for (int p = 0; p < 3; ++p) {
      peaks_[p] = Peak{};
      cpu_sums_[p] = Cpu{};
      cpu_samples_[p] = 0;
    }
  }
  double web_hwm_mib() {
    std::lock_guard lock(mutex_);
    return web_hwm_;
  }
  // The mean use over the intervals that overlap [from, to] (CLOCK_REALTIME milliseconds).
  Cpu over(double from, double to) {
    std::lock_guard lock(mutex_);
    Cpu sum;
    int n = 0;
    for (const auto& m : moments_) {
      if (m.wall_ms < from || m.wall_ms - 500 > to) continue;
      sum.machine += m.cpu.machine;
      sum.tree += m.cpu.tree;
      sum.web += m.cpu.web;
      sum.ui += m.cpu.ui;
      ++n;
    }
    if (n > 0) sum = {sum.machine / n, sum.tree / n, sum.web / n, sum.ui / n};
    return sum;
  }

 private:
  void run() {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double processors = static_cast<double>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::map<pid_t, long long> previous;
    long long ui_before = 0;
    auto [busy_before, total_before] = machine_ticks();
    long long at_before = now_ns();
    while (!stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Peak now;
      double hwm = 0;
      long long tree_ticks = 0, web_ticks = 0, ui_ticks = 0;
      std::map<pid_t, long long> current;
      for (const auto& p : process_tree(root_)) {
        if (p.pid == root_) continue;  // the driver is the benchmark's, not the application's
        current[p.pid] = p.cpu_ticks;
        const auto seen = previous.find(p.pid);
        const long long used = std::max(0LL, p.cpu_ticks - (seen == previous.end() ? 0 : seen->second));
        tree_ticks += used;
        const double mib = static_cast<double>(p.rss_kib) / 1024.0;
        now.tree_mib += mib;
        if (p.name.starts_with("WebKitWebProces")) {
          now.web_mib = std::max(now.web_mib, mib);
          now.web_anon_mib = std::max(now.web_anon_mib, static_cast<double>(p.anon_kib) / 1024.0);
          hwm = std::max(hwm, static_cast<double>(p.hwm_kib) / 1024.0);
          web_ticks += used;
        }
        if (p.name == "corvia-wiki-ai") {
          now.app_mib = mib;
          const long long ui = thread_ticks(p.pid, p.pid);
          ui_ticks = ui_before > 0 ? std::max(0LL, ui - ui_before) : 0;
          ui_before = ui;
        }
      }
      const auto [busy, total] = machine_ticks();
      const long long at = now_ns();
      const double seconds = static_cast<double>(at - at_before) / 1e9;
      Cpu cpu;
      if (total > total_before && !previous.empty()) {
        cpu.machine = processors * static_cast<double>(busy - busy_before) / static_cast<double>(total - total_before);
        cpu.tree = static_cast<double>(tree_ticks) / tick / seconds;
        cpu.web = static_cast<double>(web_ticks) / tick / seconds;
        cpu.ui = static_cast<double>(ui_ticks) / tick / seconds;
      }
      previous = std::move(current);
      busy_before = busy;
      total_before = total;
      at_before = at;
      {
        std::lock_guard lock(mutex_);
        latest_ = now;
        latest_cpu_ = cpu;
        moments_.push_back({static_cast<double>(realtime_ns()) / 1e6, cpu});
        const int p = phase_.load();
        auto& peak = peaks_[p];
        peak.web_mib = std::max(peak.web_mib, now.web_mib);
        peak.tree_mib = std::max(peak.tree_mib, now.tree_mib);
        peak.app_mib = std::max(peak.app_mib, now.app_mib);
        peak.web_anon_mib = std::max(peak.web_anon_mib, now.web_anon_mib);
        web_hwm_ = std::max(web_hwm_, hwm);
        cpu_sums_[p].machine += cpu.machine;
        cpu_sums_[p].tree += cpu.tree;
        cpu_sums_[p].web += cpu.web;
        cpu_sums_[p].ui += cpu.ui;
        ++cpu_samples_[p];
      }
    }
  }

  pid_t root_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> phase_{0};
  std::mutex mutex_;
  Peak peaks_[3];
  Peak latest_;
  Cpu latest_cpu_;
  Cpu cpu_sums_[3];
  std::vector<Moment> moments_;
  int cpu_samples_[3] = {0, 0, 0};
  double web_hwm_ = 0;
  std::thread thread_;
};

struct Sample {
  double seconds = 0;  // since the click
  double round_trip_ms = 0;
  Json shown;          // the progress as drawn
  Json event;          // the last import-progress event
  Sampler::Peak memory;
  Sampler::Cpu cpu;
};

std::optional<double> shown_percent(const Json& shown) {
  if (!shown.is_object() || !shown.contains("text")) return std::nullopt;
  const auto text = shown["text"].get<std::string>();
  // The first "NN%" of the panel's text.
  for (std::size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
    std::size_t start = i;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == ',' ||
                         text[start - 1] == '.')) {
      --start;
    }
    if (start == i) continue;
    auto digits = text.substr(start, i - start);
    std::replace(digits.begin(), digits.end(), ',', '.');
    return std::atof(digits.c_str());
  }
  return std::nullopt;
}

struct FrameStats {
  std::size_t frames = 0;
  double longest = 0, p99 = NAN, median = NAN, over100_total = 0;
  int over100 = 0;
};

// Gaps between frames whose later frame falls in [from, to).
FrameStats frame_stats(const std::vector<double>& frames, double from, double to) {
  std::vector<double> gaps;
  FrameStats s;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i] < from || frames[i] >= to) continue;
    const double gap = frames[i] - frames[i - 1];
    gaps.push_back(gap);
    s.longest = std::max(s.longest, gap);
    if (gap > 100) {
      ++s.over100;
      s.over100_total += gap;
    }
  }
  s.frames = gaps.size();
  s.p99 = percentile(gaps, 99);
  s.median = percentile(gaps, 50);
  return s;
}

void print_frames(const char* what, const FrameStats& s) {
  std::printf("  %-34s %6zu frames, median %6.1f ms, p99 %7.1f ms, longest %7.1f ms, %3d over 100 ms (%.1f s)\n", what,
              s.frames, s.median, s.p99, s.longest, s.over100, s.over100_total / 1000);
}

void print_latencies(const char* what, const std::vector<double>& v, double goal) {
  if (v.empty()) {
    std::printf("  %-46s no sample\n", what);
    return;
  }
  const double worst = *std::max_element(v.begin(), v.end());
  std::printf("  %-46s %3zu samples, median %7.1f ms, worst %7.1f ms  -> %s\n", what, v.size(), percentile(v, 50), worst,
              worst < goal ? "goal met" : (percentile(v, 50) < goal ? "goal met by the median only" : "goal missed"));
}

struct Driven {
  WebDriver& driver;
  std::atomic<long long>& replied_ns;
  std::vector<double> switches, systems, answers, answers_in_page, round_trips;
  std::vector<std::string> breakdowns;  // of each action: its script, layout, frame, fonts loaded
  int locked = 0;
  std::string locked_text;
  std::vector<std::string> errors;
};

// One timed action; its result, or nullopt after noting the error.
std::optional<Json> act(Driven& d, const char* script, const Json& args) {
  auto r = d.driver.execute_async(std::string(measure_prelude) + script, args);
  if (r && r->is_object() && r->contains("script") && r->contains("painted")) {
    char line[200];
    std::snprintf(line, sizeof line, "%-7s click -> on screen %6.1f ms: its script %6.1f, style+layout %6.1f, until the frame %6.1f; fonts loaded %d -> %d",
                  (*r)["name"].get<std::string>().c_str(), number(*r, "painted") - number(*r, "click"), number(*r, "script"),
                  number(*r, "layout"), number(*r, "frame") - number(*r, "click") - number(*r, "script") - number(*r, "layout"),
                  static_cast<int>(number(*r, "fontsBefore", 0)), static_cast<int>(number(*r, "fontsAfter", 0)));
    d.breakdowns.push_back(line);
  }
  if (!r) {
    d.errors.push_back(r.error());
    return std::nullopt;
  }
  if (r->is_object() && r->contains("error")) {
    d.errors.push_back((*r)["error"].get<std::string>());
    return std::nullopt;
  }
  if (r->is_object() && r->contains("timeout")) {
    d.errors.push_back(std::string((*r)["name"].get<std::string>()) + ": no result on screen within its time");
    return std::nullopt;
  }
  return *r;
}

void switch_to(Driven& d, const std::string& name) {
  if (auto r = act(d, switch_script, Json::array({name}))) d.switches.push_back(number(*r, "painted") - number(*r, "click"));
}

// The action of turn `turn`: 0 another wiki and back, 1 the system check and back, 2 a question
// in the other wiki and back.
void action(Driven& d, int turn, const std::string& importing, const std::string& other) {
  switch (turn % 3) {
    case 0:
      switch_to(d, other);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      switch_to(d, importing);
      break;
    case 1:
      if (auto r = act(d, system_script, Json::array())) d.systems.push_back(number(*r, "painted") - number(*r, "click"));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      switch_to(d, importing);
      break;
    default: {
      switch_to(d, other);
      d.replied_ns.store(0);
      const std::string question = "Dove si ritira l'olio nuovo del frantoio? (" + std::to_string(turn / 3 + 1) + ")";
      if (auto r = act(d, ask_script, Json::array({question}))) {
        if (r->contains("locked")) {
          ++d.locked;
          d.locked_text = (*r)["placeholder"].is_string() ? (*r)["placeholder"].get<std::string>() : "";
          if ((*r)["hint"].is_string()) d.locked_text += " / " + (*r)["hint"].get<std::string>();
        } else if (d.replied_ns.load() != 0) {
          const double painted_wall = number(*r, "origin") + number(*r, "painted");
          const double replied = static_cast<double>(d.replied_ns.load()) / 1e6;
          d.answers.push_back(painted_wall - replied);
          d.answers_in_page.push_back(number(*r, "origin") + number(*r, "inPage") - replied);
        } else {
          d.errors.push_back("an answer came without the stand-in's reply");
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      switch_to(d, importing);
    }
  }
}

// Clicks «+ Cartella» with `folder` as the dialog's answer and waits for the report, taking
// samples (and, when `drive`, acting every 10 s). Returns the recorder's data, or nullopt.
std::optional<Json> run_import(Driven& d, Sampler& memory, const fs::path& answer, const fs::path& folder,
                               bool drive, const std::string& importing, const std::string& other,
                               std::vector<Sample>& samples) {
  std::ofstream(answer) << Json::array({folder.string()}).dump();
  if (auto r = d.driver.execute(recorder_script); !r) {
    std::fprintf(stderr, "the recorder did not start: %s\n", r.error().c_str());
    return std::nullopt;
  }
  memory.phase(0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto clicked = d.driver.execute(click_script);
  if (!clicked || !clicked->is_string() || !clicked->get<std::string>().empty()) {
    std::fprintf(stderr, "%s\n", clicked ? clicked->dump().c_str() : clicked.error().c_str());
    return std::nullopt;
  }
  memory.phase(1);
  const long long started = now_ns();
  long long next_action = started + 10'000'000'000LL;
  int turn = 0;
  bool reported = false;
  while (!reported && now_ns() - started < 3600'000'000'000LL) {
    const long long before = now_ns();
    auto r = d.driver.execute(sample_script);
    const long long after = now_ns();
    if (!r) {
      std::fprintf(stderr, "sample: %s\n", r.error().c_str());
      return std::nullopt;
    }
    const double round_trip = static_cast<double>(after - before) / 1e6;
    d.round_trips.push_back(round_trip);
    samples.push_back({static_cast<double>(before - started) / 1e9, round_trip, (*r)["progress"], (*r)["last"],
                       memory.latest(), memory.latest_cpu()});
    reported = (*r)["report"].get<bool>();
    if (reported) break;
    if (drive && now_ns() >= next_action) {
      action(d, turn++, importing, other);
      next_action = now_ns() + 10'000'000'000LL;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::nanoseconds(std::max(0LL, 2'000'000'000LL - (now_ns() - before))));
  }
  if (!reported) {
    // The report may wait in the importing wiki's view.
    switch_to(d, importing);
    if (!wait_in_page(d.driver, "window.__benchImport.report !== null", 10000)) {
      std::fprintf(stderr, "no report within the hour\n");
      return std::nullopt;
    }
  }
  memory.phase(2);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto data = d.driver.execute(collect_script);
  if (!data || !data->is_object()) {
    std::fprintf(stderr, "collect: %s\n", data ? data->dump().substr(0, 300).c_str() : data.error().c_str());
    return std::nullopt;
  }
  return *data;
}

std::vector<double> frames_of(const Json& data) {
  std::vector<double> frames;
  for (const auto& f : data["frames"]) frames.push_back(f.get<double>());
  return frames;
}

void print_click(const Json& data, const std::vector<double>& frames, Sampler& sampler) {
  const double click = number(data, "click");
  // The gap the click falls in: from the last frame before it to the first after it.
  double spanning = NAN;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i - 1] <= click && frames[i] > click) spanning = frames[i] - frames[i - 1];
  }
  std::printf("  click on «+ Cartella» -> next frame begins %.1f ms, its style and layout done %.1f ms, on screen %.1f ms; "
              "the frame gap it falls in %.1f ms\n",
              number(data, "firstFrame") - click, number(data, "firstLayout") - click, number(data, "firstPaint") - click,
              spanning);
  const double origin = number(data, "origin");
  const auto cpu = sampler.over(origin + click, origin + number(data, "firstPaint"));
  std::printf("    cores busy meanwhile: web process %.2f, the application's GTK thread %.2f, other work %.2f\n", cpu.web,
              cpu.ui, std::max(0.0, cpu.machine - cpu.tree));
  print_frames("first 3 s after the click", frame_stats(frames, click, click + 3000));
}

}  // namespace

int import_journey(const ImportJourney& j) {
  std::printf("\nimport journey: %s imported through the page (goals: no frame gap over 100 ms from the click to the "
              "report; wiki and system step painted under 100 ms, an answer in another wiki under 300 ms after the "
              "reply; the web process under 300 MiB)\n",
              j.folder.c_str());
  std::error_code ec;
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(j.folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++files;
  }
  if (files == 0) {
    std::fprintf(stderr, "no files in %s: run bench/window/prepare_corpus.sh first\n", j.folder.c_str());
    return 1;
  }
  const fs::path home = j.work / "import-home";
  fs::create_directories(home / "wikis");
  const fs::path documents = fs::path(CORVIA_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / "documents";
  auto other = run_cli(j.app, home, j.work, {"wiki", "create", "Archivio", (home / "wikis").string(), "--json"});
  if (!other || !other->contains("id")) return 1;
  if (!run_cli(j.app, home, j.work, {"import", std::to_string((*other)["id"].get<long long>()), documents.string(), "--json"})) {
    return 1;
  }
  auto importing = run_cli(j.app, home, j.work, {"wiki", "create", "Manuali", (home / "wikis").string(), "--json"});
  if (!importing || !importing->contains("id")) return 1;

  std::atomic<long long> replied_ns{0};
  lm_standin::Script script;
  script.chat_delay = std::chrono::milliseconds(800);
  lm_standin::Server standin(script);
  standin.on_answer([&](const std::string& method, const std::string& path, int) {
    if (method == "POST" && path == "/api/v1/chat") replied_ns.store(realtime_ns());
  });
  if (!standin.start()) return 1;

  const fs::path answer = j.work / "dialog-answer.json";
  std::ofstream(answer) << "[]";
  auto session = open_window(j.app, j.display, home, {"CORVIA_E2E_DIALOG_ANSWER=" + answer.string()});
  int status = 1;
  if (!session.driver || !wait_in_page(*session.driver, "document.querySelector(\".app-shell[data-ready='1']\")")) {
    std::fprintf(stderr, "the window did not come up under WebKitWebDriver\n");
  } else if (auto shown = session.driver->execute_async(connect_script, Json::array({standin.endpoint(), 0, "Manuali"}));
             !shown || !shown->is_number()) {
    std::fprintf(stderr, "the workspace of «Manuali» did not show: %s\n", shown ? shown->dump().c_str() : shown.error().c_str());
  } else {
    Sampler memory(session.driver_pid);
    Driven d{*session.driver, replied_ns, {}, {}, {}, {}, {}, {}, 0, {}, {}};
    std::vector<Sample> samples;
    std::optional<Json> small;
    if (!j.small.empty()) {
      small = run_import(d, memory, answer, j.small, false, "Manuali", "Archivio", samples);
      samples.clear();
      d.round_trips.clear();
    }
    Sampler::Peak startup_peak;
    for (int p = 0; p < 3; ++p) {
      const auto peak = memory.peak(p);
      startup_peak = {std::max(startup_peak.web_mib, peak.web_mib), std::max(startup_peak.tree_mib, peak.tree_mib),
                      std::max(startup_peak.app_mib, peak.app_mib), std::max(startup_peak.web_anon_mib, peak.web_anon_mib)};
    }
    memory.reset();
    auto data = run_import(d, memory, answer, j.folder, true, "Manuali", "Archivio", samples);
    if (small) {
      std::printf("\nsmall folder first (%s):\n", j.small.c_str());
      const auto frames = frames_of(*small);
      print_frames("3 s before the click", frame_stats(frames, number(*small, "armed"), number(*small, "click")));
      print_click(*small, frames, memory);
      print_frames("click -> report", frame_stats(frames, number(*small, "click"), number(*small, "report")));
      std::printf("  report: %s\n", (*small)["summary"].is_string() ? (*small)["summary"].get<std::string>().c_str() : "none");
    }
    if (data) {
      const auto frames = frames_of(*data);
      const double click = number(*data, "click"), report = number(*data, "report");
      const double seconds = (report - click) / 1000;
      std::printf("\nlarge folder: %zu files, click to report %.1f s; %s; %s\n", files, seconds,
                  (*data)["summary"].is_string() ? (*data)["summary"].get<std::string>().c_str() : "no report",
                  (*data)["counts"].is_string() ? (*data)["counts"].get<std::string>().c_str() : "");
      std::printf("frames (requestAnimationFrame in the page):\n");
      print_frames("3 s before the click", frame_stats(frames, number(*data, "armed"), click));
      print_click(*data, frames, memory);
      const auto during = frame_stats(frames, click, report);
      print_frames("click -> report", during);
      print_frames("5 s after the report", frame_stats(frames, report, number(*data, "end")));
      std::printf("  report in the page -> on screen %.1f ms -> %s\n", number(*data, "reportPainted") - report,
                  during.longest < 100 ? "goal met (no gap over 100 ms)" : "goal missed (gaps over 100 ms)");
      // The longest gaps, with what the page showed and what the benchmark was doing then.
      std::vector<std::pair<double, double>> gaps;  // (gap, end)
      for (std::size_t i = 1; i < frames.size(); ++i) {
        if (frames[i] >= click && frames[i] < report) gaps.emplace_back(frames[i] - frames[i - 1], frames[i]);
      }
      std::sort(gaps.begin(), gaps.end(), std::greater<>());
      std::printf("  longest gaps (at s after the click; cores busy then: the web process, the application's GTK thread, "
                  "other work on the machine; an action under way; the progress shown):\n");
      for (std::size_t g = 0; g < std::min<std::size_t>(8, gaps.size()); ++g) {
        const double start = gaps[g].second - gaps[g].first;
        std::string shown = "-", doing = "-";
        for (const auto& s : (*data)["states"]) {
          if (s["t"].get<double>() <= start) shown = s["text"].get<std::string>();
        }
        for (const auto& a : (*data)["actions"]) {
          if (number(a, "from") - 100 <= gaps[g].second && number(a, "to") + 100 >= start) {
            // The action's name and when the gap began after its click.
            char at[48];
            std::snprintf(at, sizeof at, "%s%+.2fs", a["name"].get<std::string>().c_str(), (start - number(a, "from")) / 1000);
            doing = at;
          }
        }
        const double origin = number(*data, "origin");
        const auto cpu = memory.over(origin + start, origin + gaps[g].second);
        std::printf("    %7.1f ms at %6.1f s  web %.2f ui %.2f other %.2f  %-13s %.64s\n", gaps[g].first, (start - click) / 1000,
                    cpu.web, cpu.ui, std::max(0.0, cpu.machine - cpu.tree), doing.c_str(), shown.c_str());
      }

      std::printf("script round trips (WebDriver execute, every 2 s during the import):\n");
      std::printf("  %zu samples, median %.1f ms, p99 %.1f ms, worst %.1f ms\n", d.round_trips.size(),
                  percentile(d.round_trips, 50), percentile(d.round_trips, 99),
                  d.round_trips.empty() ? NAN : *std::max_element(d.round_trips.begin(), d.round_trips.end()));

      std::printf("actions during the import (clicked by the page; to the result on screen):\n");
      print_latencies("another wiki in the library -> its header", d.switches, 100);
      print_latencies("step «Sistema» -> «Controllo del sistema»", d.systems, 100);
      print_latencies("question in «Archivio»: stand-in reply -> answer", d.answers, 300);
      if (!d.answers_in_page.empty()) {
        std::printf("    of which reply -> answer in the page (core, bridge, page's script): median %.1f ms, worst %.1f ms\n",
                    percentile(d.answers_in_page, 50),
                    *std::max_element(d.answers_in_page.begin(), d.answers_in_page.end()));
      }
      if (d.locked > 0) {
        std::printf("  the question could not be asked %d times: the composer in «Archivio» was locked (%s)\n", d.locked,
                    d.locked_text.c_str());
      }
      // The slowest actions, taken apart.
      auto slow = d.breakdowns;
      std::sort(slow.begin(), slow.end(), [](const std::string& a, const std::string& b) {
        return std::atof(a.c_str() + a.find("screen") + 6) > std::atof(b.c_str() + b.find("screen") + 6);
      });
      for (std::size_t i = 0; i < std::min<std::size_t>(4, slow.size()); ++i) std::printf("    %s\n", slow[i].c_str());
      for (std::size_t e = 0; e < std::min<std::size_t>(5, d.errors.size()); ++e) {
        std::printf("  action error: %s\n", d.errors[e].c_str());
      }

      const auto before = memory.peak(0), in = memory.peak(1), after = memory.peak(2);
      std::printf("memory (VmRSS sampled each 500 ms; MiB):\n");
      std::printf("  %-24s %12s %12s %12s %12s\n", "", "web process", "(its anon)", "whole tree", "application");
      const auto row = [](const char* what, const Sampler::Peak& p) {
        std::printf("  %-24s %12.0f %12.0f %12.0f %12.0f\n", what, p.web_mib, p.web_anon_mib, p.tree_mib, p.app_mib);
      };
      row("start + small import", startup_peak);
      row("peak before the click", before);
      row("peak during the import", in);
      row("peak after the report", after);
      const double web_peak = std::max({memory.web_hwm_mib(), in.web_mib, after.web_mib});
      std::printf("  web process VmHWM %.0f MiB -> %s\n", memory.web_hwm_mib(),
                  web_peak < 300 ? "goal met (under 300 MiB)" : "goal missed (300 MiB)");
      const auto cpu_before = memory.mean_cpu(0), cpu_during = memory.mean_cpu(1);
      std::printf("processors (cores busy, mean): before the click the machine %.2f (this window %.2f, other work %.2f); "
                  "during the import the machine %.2f: the application's tree %.2f, of which the web process %.2f and the "
                  "application's GTK thread %.2f; other work %.2f\n",
                  cpu_before.machine, cpu_before.tree, std::max(0.0, cpu_before.machine - cpu_before.tree), cpu_during.machine,
                  cpu_during.tree, cpu_during.web, cpu_during.ui, std::max(0.0, cpu_during.machine - cpu_during.tree));

      // The percent shown beside the time gone and the core's own work figure.
      const auto& events = (*data)["events"];
      int busiest = 0;
      for (std::size_t a = 0, b = 0; b < events.size(); ++b) {
        while (number(events[b], "t") - number(events[a], "t") > 1000) ++a;
        busiest = std::max(busiest, static_cast<int>(b - a + 1));
      }
      std::printf("progress: %zu import-progress events, at most %d in one second; %zu states drawn\n", events.size(),
                  busiest, (*data)["states"].size());
      std::printf("  %7s %6s %7s %7s  %-10s %8s %7s %8s %5s %5s %5s %5s  %s\n", "s", "time%", "shown%", "work%", "files",
                  "trip ms", "web MiB", "tree MiB", "web", "ui", "tree", "other", "current file");
      double worst_drift = 0;
      std::optional<double> last_shown;
      bool backwards = false;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        const auto shown = shown_percent(s.shown);
        const double time_share = 100 * s.seconds / seconds;
        if (shown) {
          worst_drift = std::max(worst_drift, std::abs(*shown - time_share));
          if (last_shown && *shown < *last_shown) backwards = true;
          last_shown = shown;
        }
        const double work_done = number(s.event, "workDone"), work_total = number(s.event, "workTotal");
        const bool row = i % 5 == 0 || i + 1 == samples.size();
        if (!row) continue;
        char files_text[32] = "-";
        if (s.event.is_object()) {
          std::snprintf(files_text, sizeof files_text, "%d/%d", static_cast<int>(number(s.event, "files", 0)),
                        static_cast<int>(number(s.event, "total", 0)));
        }
        char shown_text[16] = "-", work_text[16] = "-";
        if (shown) std::snprintf(shown_text, sizeof shown_text, "%.0f", *shown);
        if (work_total > 0) std::snprintf(work_text, sizeof work_text, "%.0f", 100 * work_done / work_total);
        std::printf("  %7.1f %6.0f %7s %7s  %-10s %8.1f %7.0f %8.0f %5.2f %5.2f %5.2f %5.2f  %.40s\n", s.seconds, time_share,
                    shown_text, work_text, files_text, s.round_trip_ms, s.memory.web_mib, s.memory.tree_mib, s.cpu.web,
                    s.cpu.ui, s.cpu.tree, std::max(0.0, s.cpu.machine - s.cpu.tree),
                    s.event.is_object() ? s.event["file"].get<std::string>().c_str() : "");
      }
      std::printf("  the percent shown strays from the share of time gone by at most %.0f points%s\n", worst_drift,
                  backwards ? "; it went backwards at least once" : "");
      status = 0;
    }
  }
  session.driver.reset();
  stop(session.driver_pid);
  standin.stop();
  return status;
}

}  // namespace corvia::bench
