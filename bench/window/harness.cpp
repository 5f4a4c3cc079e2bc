/*
 * Launches and stops child processes with posix_spawnp over a copy of the current environment,
 * brings up Xvfb on an unused display, runs the command line and parses its output as JSON, opens
 * a WebDriver session on the window through a WebKitWebDriver child, polls the page through async
 * scripts, and reads /proc for a process tree's memory and processor time, one thread's ticks and
 * the machine's busy ticks. Every child comes from spawn and is ended by stop, which also reaps
 * it. open_window needs a display, so start_xvfb runs before it.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// The inherited environment, copied by spawn before the extra entries are applied.
extern char** environ;

namespace corvia::bench {

namespace fs = std::filesystem;

// A long long holds about 292 years of nanoseconds, so the seconds-to-nanoseconds product cannot
// overflow for any uptime.
long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Unlike now_ns, this clock moves when the system time is set.
long long realtime_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Binds to port 0 on loopback so the kernel picks a port, reads it back, then releases it; -1 when
// bind or getsockname fails.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Each extra entry must hold '='; without it the key is empty, every string starts with it, and
// the whole inherited environment is erased.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool quiet,
            const std::string& output) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) {
    // The key keeps its '=', so "HOME=/x" replaces "HOME=…" but leaves "HOMEDIR=…". A later extra
    // entry with the same key replaces an earlier one.
    const auto key = e.substr(0, e.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(key); });
    env_strings.push_back(e);
  }
  // The pointers point into `argv` and `env_strings`, which stay alive until posix_spawnp returns.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Either redirect also sends standard error to /dev/null; with neither, the child inherits both
  // streams.
  if (quiet || !output.empty()) {
    const char* out = output.empty() ? "/dev/null" : output.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp looks up args[0] on PATH and returns an error number, not -1 with errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // 50 polls 100 ms apart give the child 5 s to exit after SIGTERM.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// Xvfb on the first free display from :90; nullopt when it does not come up.
std::optional<std::pair<pid_t, std::string>> start_xvfb() {
  // Tries displays :90 to :139, skipping any whose socket or lock file already exists.
  for (int n = 90; n < 140; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    const std::string display = ":" + std::to_string(n);
    const pid_t pid = spawn({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, true);
    if (pid <= 0) return std::nullopt;
    // The display counts as up once its socket appears, polled for at most 5 s (100 × 50 ms).
    for (int i = 0; i < 100; ++i) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return std::make_pair(pid, display);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A server that does not come up is stopped and no further display is tried.
    stop(pid);
    return std::nullopt;
  }
  return std::nullopt;
}

// Runs the command line on `home` and returns its standard output parsed as JSON.
std::optional<Json> run_cli(const fs::path& app, const fs::path& home, const fs::path& work,
                                    const std::vector<std::string>& args) {
  // The file is truncated on every call, so output from an earlier run never mixes in.
  const fs::path out = work / "cli-output.json";
  std::vector<std::string> argv{app.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // HOME and XDG_DATA_HOME send the command line to the registry under `home`. Its standard error
  // is discarded because an output file is named.
  const pid_t pid = spawn(argv, {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()}, false,
                          out.string());
  int status = 0;
  // A failed start, a death by signal or a nonzero exit all give nullopt.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "corvia-wiki-ai %s failed\n", args.empty() ? "" : args[0].c_str());
    return std::nullopt;
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // Empty output is a success with a null Json, not a failure.
  if (text.str().empty()) return Json();
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  const auto json = Json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// Waits in the page until `condition` (an expression) holds, polling each 50 ms. The
// expression is written into the script itself: the page's policy forbids eval.
bool wait_in_page(WebDriver& driver, const std::string& condition, int timeout_ms) {
  // The condition is spliced in as the body of an arrow function. The last argument is the
  // callback WebDriver adds for async scripts. A throwing condition counts as false, and the
  // timeout is measured with the page's own Date.now.
  const std::string script = R"(
    const [timeout] = arguments; const done = arguments[arguments.length - 1];
    const started = Date.now();
    const poll = () => {
      let value = null;
      try { value = ()" + condition + R"(); } catch (e) { value = null; }
      if (value) done(true); else if (Date.now() - started > timeout) done(false); else setTimeout(poll, 50);
    };
    poll();)";
  auto r = driver.execute_async(script, Json::array({timeout_ms}));
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  // True only when the page answered boolean true; a driver error is printed and counts as false.
  return r && r->is_boolean() && r->get<bool>();
}

// Retries the session every 200 ms, at most 100 times (20 s), printing only the last error. When
// every try fails, `driver` stays empty while `driver_pid` is still set, so the caller must stop
// it.
DriverSession open_window(const fs::path& app, const std::string& display, const fs::path& home,
                          const std::vector<std::string>& extra_env) {
  DriverSession session;
  const int port = free_port();
  std::vector<std::string> env{"DISPLAY=" + display, "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string()};
  // Appended after the defaults so an extra entry with the same key replaces DISPLAY, HOME or the
  // XDG folders.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  session.driver_pid = spawn({CORVIA_WEBDRIVER, "--port=" + std::to_string(port), "--host=127.0.0.1"}, env, true);
  for (int i = 0; i < 100 && !session.driver; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto opened = WebDriver::open(port, app.string(), "corvia-wiki-ai");
    if (opened) session.driver.emplace(std::move(*opened));
    else if (i == 99) std::fprintf(stderr, "%s\n", opened.error().c_str());
  }
  return session;
}

// The way a person does it: "Connessione avanzata" holds the address.
const char* const connect_script = R"(
  const [endpoint, held, name] = arguments; const done = arguments[arguments.length - 1];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, f) => { for (let i = 0; i < 1200; i++) { const v = f(); if (v) return v; await sleep(50); } throw new Error("timeout: " + what); };
  const byText = (css, text) => [...document.querySelectorAll(css)].find((b) => b.textContent.includes(text));
  (async () => {
    const section = [...document.querySelectorAll(".sidebar details")].find((d) => d.textContent.includes("Configurazione"));
    if (section && !section.open) section.querySelector("summary").click();
    (await until("the step", () => byText(".sidebar button", "Sistema"))).click();
    const advanced = await until("Connessione avanzata", () => [...document.querySelectorAll("details")].find((d) => d.textContent.includes("Connessione avanzata")));
    if (!advanced.open) advanced.querySelector("summary").click();
    const label = await until("the address", () => byText("label", "Indirizzo locale"));
    const input = label.control ?? label.querySelector("input");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, endpoint);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    (await until("Ripeti controllo", () => { const b = byText("button", "Ripeti controllo"); return b && !b.disabled && b; })).click();
    await until("the connection", () => /LM Studio connesso/.test(document.querySelector(".topbar").textContent));
    (await until("the library", () => [...document.querySelectorAll(".wiki-library button")].find((b) =>
      !b.textContent.includes("Crea una nuova Wiki") && (!name || b.querySelector(".wiki-entry-name")?.textContent === name)))).click();
    await until("the turns", () => document.querySelectorAll(".chat-turn").length >= held && document.querySelector("form.composer"));
    done(document.querySelectorAll(".chat-turn").length);
  })().catch((e) => done("errore: " + e.message + "; turns shown: " + document.querySelectorAll(".chat-turn").length +
                         "; notice: " + (document.querySelector(".notice")?.textContent ?? "none")));)";


// Reads every /proc/PID/stat once to map parents to children, names and ticks, then walks
// depth-first from `root`, reading each process's status.
std::vector<ProcessUse> process_tree(pid_t root) {
  // Every process's parent first, then the tree walked down from the root.
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  std::map<pid_t, long long> ticks;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Skips entries that are not all digits, such as "self".
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid …": the name may hold spaces and brackets, the last ')' ends it.
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      // close + 2 steps over ") ", so the stream starts at field 3, the state.
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      // Fields 14 and 15 (utime, stime); `rest` starts at field 3.
      std::string skip;
      // After state (3) and ppid (4), nine reads skip fields 5 to 13, leaving utime and stime
      // next.
      for (int field = 5; field <= 13; ++field) rest >> skip;
      long long user = 0, system = 0;
      rest >> user >> system;
      ticks[static_cast<pid_t>(pid)] = user + system;
      children.emplace(parent, static_cast<pid_t>(pid));
      names[static_cast<pid_t>(pid)] = line.substr(open + 1, close - open - 1);
    }
    closedir(proc);
  }
  std::vector<ProcessUse> tree;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    // A pid missing from the stat pass gets an empty name and 0 ticks through the maps' default
    // values.
    ProcessUse process{pid, names[pid], 0, 0, 0, ticks[pid]};
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // A process that is gone is dropped together with everything below it.
    if (!status) continue;  // ended meanwhile
    for (std::string line; std::getline(status, line);) {
      // atoll skips the leading spaces and stops at " kB", so the value stays in KiB.
      if (line.starts_with("VmRSS:")) process.rss_kib = std::atoll(line.c_str() + 6);
      if (line.starts_with("VmHWM:")) process.hwm_kib = std::atoll(line.c_str() + 6);
      if (line.starts_with("RssAnon:")) process.anon_kib = std::atoll(line.c_str() + 8);
    }
    tree.push_back(process);
    for (auto [it, last] = children.equal_range(pid); it != last; ++it) pending.push_back(it->second);
  }
  return tree;
}

long long thread_ticks(pid_t pid, pid_t tid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  // Eleven reads skip fields 3 to 13 and land on utime and stime.
  for (int field = 3; field <= 13; ++field) rest >> skip;
  long long user = 0, system = 0;
  rest >> user >> system;
  return user + system;
}

std::pair<long long, long long> machine_ticks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long value = 0, total = 0, idle = 0;
  stat >> cpu;
  // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
  for (int field = 0; field < 8 && stat >> value; ++field) {
    total += value;
    if (field == 3 || field == 4) idle += value;
  }
  // Busy is the total minus idle and iowait; e.g. a total of 1000 with 700 idle and 50 iowait
  // gives 250 busy.
  return {total - idle, total};
}

}  // namespace corvia::bench
