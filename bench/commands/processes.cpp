// Whole processes, as a script or a shell completion runs them: `corvia-wiki-ai --version`,
// `wiki list` over the benchmark's 20 wikis (1,000,000 passages) and `history` of its 5,000
// turns, each beside the sqlite3 program doing the same read (the registry's rows and each
// wiki's two counts; the turns in their order). The commands take turns round after round, so
// that load from other users of the machine falls on all alike. Goals: `wiki list` median under
// 25 ms and within 2x of sqlite3's.
//
// CORVIA_BENCH_BASELINE=<another corvia-wiki-ai> adds its rows (an older build, to compare);
// CORVIA_BENCH_ROUNDS sets the rounds (default 40).

#include "processes.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database/sqlite.hpp"

extern char** environ;

namespace corvia::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Command {
  std::string label;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // added to ours
  std::string input;                     // a file for standard input, or empty
  std::vector<double> wall;              // milliseconds, one per round
  std::vector<double> cpu;
};

void fail(const std::string& what) {
  std::fprintf(stderr, "bench-commands processes: %s\n", what.c_str());
  std::exit(1);
}

// Runs one process to its end with its output thrown away; wall and processor time in ms.
// False when it did not exit with 0.
bool run_once(Command& command) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  for (const auto& extra : command.environment) environment.push_back(extra);
  std::vector<char*> argv, envp;
  for (auto& a : command.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, command.input.empty() ? "/dev/null" : command.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) fail("cannot start " + command.arguments[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  command.wall.push_back(wall);
  command.cpu.push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double p90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

std::string find_program(const char* name) {
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path candidate = fs::path(folder) / name;
    if (fs::exists(candidate)) return candidate.string();
  }
  fail(std::string(name) + " not found (Debian's sqlite3 package)");
  return {};
}

}  // namespace

int run_processes(const fs::path& registry, const fs::path& program) {
  const int rounds = std::getenv("CORVIA_BENCH_ROUNDS") ? std::atoi(std::getenv("CORVIA_BENCH_ROUNDS")) : 40;
  const std::string sqlite3 = find_program("sqlite3");
  // The program reads $XDG_DATA_HOME/it.corvia.wikiai/registry.sqlite3: a copy of the benchmark's
  // registry (it names the wikis by their absolute folders) in a data folder of the run's own.
  char pattern[] = "/tmp/corvia-bench-processes-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  const fs::path data = pattern;
  fs::create_directories(data / "it.corvia.wikiai");
  fs::copy_file(registry, data / "it.corvia.wikiai" / "registry.sqlite3");
  const std::string xdg = "XDG_DATA_HOME=" + data.string();

  // The wikis as the registry lists them, and the one with the long conversation.
  std::vector<fs::path> wikis;
  std::int64_t history_id = 0;
  fs::path history_wiki;
  {
    auto db = database::Connection::open(registry);
    if (!db) fail("open the registry");
    auto rows = db->prepare("SELECT id, name, root_path FROM wikis ORDER BY name COLLATE NOCASE, id");
    while (rows->step().value_or(false)) {
      wikis.emplace_back(rows->column_text(2));
      if (rows->column_text(1) == "Archivio 0") {
        history_id = rows->column_int64(0);
        history_wiki = wikis.back() / "wiki.sqlite3";
      }
    }
  }
  if (wikis.size() != 20 || history_id == 0) fail("the benchmark's wikis are not there");

  // sqlite3 reading what `wiki list` reads: the registry's rows, then each wiki's two counts.
  const fs::path list_script = data / "list.sql";
  {
    std::ofstream script(list_script);
    script << "SELECT id, name, language, root_path FROM wikis ORDER BY name COLLATE NOCASE, id;\n";
    for (const auto& wiki : wikis) {
      script << ".open '" << (wiki / "wiki.sqlite3").string() << "'\n"
             << "SELECT count(*) FROM documents;\nSELECT count(*) FROM chunks;\n";
    }
  }

  std::vector<std::pair<std::string, std::string>> programs = {{"corvia-wiki-ai", program.string()}};
  if (const char* baseline = std::getenv("CORVIA_BENCH_BASELINE"); baseline && *baseline) {
    programs.emplace_back("baseline", fs::absolute(baseline).string());
  }
  std::vector<Command> commands;
  for (const auto& [name, path] : programs) {
    commands.push_back({name + " --version", {path, "--version"}, {xdg}, {}, {}, {}});
  }
  commands.push_back({"sqlite3 --version", {sqlite3, "--version"}, {}, {}, {}, {}});
  for (const auto& [name, path] : programs) {
    commands.push_back({name + " wiki list", {path, "wiki", "list"}, {xdg}, {}, {}, {}});
  }
  commands.push_back({"sqlite3 registry + 20 wikis' counts",
                      {sqlite3, (data / "it.corvia.wikiai" / "registry.sqlite3").string()}, {}, list_script.string(), {}, {}});
  for (const auto& [name, path] : programs) {
    commands.push_back({name + " history (5,000 turns)", {path, "history", std::to_string(history_id)}, {xdg}, {}, {}, {}});
  }
  commands.push_back({"sqlite3 chat_turns (5,000 turns)",
                      {sqlite3, history_wiki.string(),
                       "SELECT id, question, answer_json, created_at FROM chat_turns ORDER BY created_at, rowid"},
                      {}, {}, {}, {}});

  // A first round warms the page cache; a baseline's command it does not have (an older build
  // refuses --version) leaves its row out.
  std::vector<Command> kept;
  for (auto& command : commands) {
    if (run_once(command)) {
      command.wall.clear();
      command.cpu.clear();
      kept.push_back(std::move(command));
    } else if (command.label.starts_with("baseline")) {
      std::printf("  (%s: not run, the baseline refuses it)\n", command.label.c_str());
    } else {
      fail(command.label + " failed");
    }
  }
  commands = std::move(kept);
  for (int round = 0; round < rounds; ++round) {
    for (auto& command : commands) {
      if (!run_once(command)) fail(command.label + " failed");
    }
  }

  std::printf("whole processes, %d rounds, commands taking turns (wall: spawn to exit; cpu: user + system)\n", rounds);
  for (const auto& command : commands) {
    std::printf("  %-46s wall median %7.2f ms  p90 %7.2f ms   cpu median %7.2f ms\n", command.label.c_str(),
                median(command.wall), p90(command.wall), median(command.cpu));
  }
  const auto find = [&](const std::string& label) -> const Command& {
    for (const auto& c : commands) {
      if (c.label == label) return c;
    }
    fail("no row " + label);
    return commands.front();
  };
  const double list = median(find("corvia-wiki-ai wiki list").wall);
  const double sqlite_list = median(find("sqlite3 registry + 20 wikis' counts").wall);
  const double history = median(find("corvia-wiki-ai history (5,000 turns)").wall);
  const double sqlite_history = median(find("sqlite3 chat_turns (5,000 turns)").wall);
  std::printf("  wiki list: %.2f ms median (goal < 25 ms) -> %s; %.2fx sqlite3's %.2f ms (goal <= 2x) -> %s\n", list,
              list < 25 ? "goal met" : "goal missed", list / sqlite_list, sqlite_list,
              list <= 2 * sqlite_list ? "goal met" : "goal missed");
  std::printf("  history: %.2f ms median, %.2fx sqlite3's %.2f ms\n", history, history / sqlite_history, sqlite_history);
  fs::remove_all(data);
  return 0;
}

}  // namespace corvia::bench
