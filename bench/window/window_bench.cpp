// Window start-up: from the process start to the page's first command reply, median of 10
// starts under Xvfb, and the executable's size with the page inside.
//
// Goal: the first reply in under 0.5 s.
//
// The benchmark starts its own Xvfb (needs the xvfb package) on a free display number and
// starts corvia-wiki-ai from the build folder with a fresh home folder each time. The program
// notes the moment of its first reply in the file CORVIA_BENCH_FIRST_REPLY names
// (CLOCK_MONOTONIC, the clock used here too).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/assets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool quiet) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) {
    const auto key = e.substr(0, e.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(key); });
    env_strings.push_back(e);
  }
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// Xvfb on the first free display from :90; nullopt when it does not come up.
std::optional<std::pair<pid_t, std::string>> start_xvfb() {
  for (int n = 90; n < 140; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    const std::string display = ":" + std::to_string(n);
    const pid_t pid = spawn({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, true);
    if (pid <= 0) return std::nullopt;
    for (int i = 0; i < 100; ++i) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return std::make_pair(pid, display);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop(pid);
    return std::nullopt;
  }
  return std::nullopt;
}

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

}  // namespace

int main() {
  const fs::path app = fs::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai";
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
  std::vector<double> times;
  for (int run = 1; run <= 10; ++run) {
    auto t = one_start(app, xvfb->second, work, run);
    if (!t) {
      std::fprintf(stderr, "start %d: no reply within 30 s\n", run);
      continue;
    }
    times.push_back(*t);
  }
  stop(xvfb->first);
  fs::remove_all(work, ec);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  const double median = times.size() % 2 ? times[times.size() / 2]
                                         : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("first start (cold caches): %s\n", cold ? (std::to_string(*cold).substr(0, 5) + " s").c_str() : "no reply");
  std::printf("process start to first reply, %zu starts: median %.3f s, min %.3f s, max %.3f s -> %s\n", times.size(),
              median, times.front(), times.back(), median < 0.5 ? "goal met" : "goal missed");
  return 0;
}
