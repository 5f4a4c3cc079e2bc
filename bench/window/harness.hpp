#pragma once
// What the window benchmarks share: child processes (Xvfb, WebKitWebDriver, the command line),
// the two clocks they compare, a WebDriver session on the real window, waiting on the page,
// and the memory of a process tree read from /proc.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "webdriver.hpp"

namespace corvia::bench {

// CLOCK_MONOTONIC in nanoseconds (the clock the program notes its first reply in).
long long now_ns();
// CLOCK_REALTIME in nanoseconds: the page's performance.timeOrigin + performance.now() is on it.
long long realtime_ns();

// Starts `argv` with the environment plus `extra_env` ("KEY=value" replacing KEY); `quiet`
// sends its output to /dev/null, `output` names a file for its standard output. -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool quiet,
            const std::string& output = {});
// SIGTERM, then SIGKILL after 5 s; reaps the child.
void stop(pid_t pid);
// Xvfb on the first free display from :90: its pid and display name.
std::optional<std::pair<pid_t, std::string>> start_xvfb();
// A free TCP port on 127.0.0.1.
int free_port();
// Runs the command line on `home` and returns its standard output parsed as JSON.
std::optional<Json> run_cli(const std::filesystem::path& app, const std::filesystem::path& home,
                            const std::filesystem::path& work, const std::vector<std::string>& args);
// Waits in the page until `condition` (an expression) holds, polling each 50 ms.
bool wait_in_page(WebDriver& driver, const std::string& condition, int timeout_ms = 60000);

// WebKitWebDriver on a free port with a session on the application, its home folder `home`.
struct DriverSession {
  pid_t driver_pid = -1;
  std::optional<WebDriver> driver;
};
DriverSession open_window(const std::filesystem::path& app, const std::string& display,
                          const std::filesystem::path& home, const std::vector<std::string>& extra_env = {});

// The page's way to the workspace connected to the stand-in at arguments[0]: the step
// "Sistema", the address, "Ripeti controllo", then the wiki named arguments[2] in the library
// (the first one when it is null), waiting until it shows arguments[1] turns.
extern const char* const connect_script;

// One process of a tree: its memory from /proc/PID/status, its processor time from /proc/PID/stat.
struct ProcessUse {
  pid_t pid = 0;
  std::string name;  // as the kernel keeps it, at most 15 characters
  long long rss_kib = 0;
  long long hwm_kib = 0;
  long long anon_kib = 0;  // RssAnon: the process's own pages, without mapped files and shared memory
  long long cpu_ticks = 0;  // user + system time, in clock ticks
};
// `root` and every process below it.
std::vector<ProcessUse> process_tree(pid_t root);
// User + system clock ticks of one thread of a process (/proc/PID/task/TID/stat); 0 when gone.
long long thread_ticks(pid_t pid, pid_t tid);
// The machine's busy and total clock ticks since boot, from /proc/stat (all processors).
std::pair<long long, long long> machine_ticks();

}  // namespace corvia::bench
