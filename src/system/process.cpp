#include "system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

extern char** environ;

namespace corvia::system {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

class ProcessCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvia.process"; }
  std::string message(int value) const override {
    switch (static_cast<ProcessErrc>(value)) {
      case ProcessErrc::output_too_large:
        return "il programma ha prodotto più output del limite consentito";
      case ProcessErrc::invalid_environment:
        return "voce d'ambiente non valida (manca \"=\")";
    }
    return "errore del processo";
  }
};

// How long a killed child's descendants may keep the pipes open before we stop reading:
// a process that left our process group cannot be killed with it.
constexpr auto drain_after_kill = std::chrono::seconds(2);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Starts the child: standard input /dev/null, its own process group, standard output and
// error into pipes whose read ends land in `out_read` and `err_read` when the options
// capture them. Returns its pid, or why it could not be started.
std::expected<pid_t, std::error_code> spawn_child(const std::string& program, const std::vector<std::string>& arguments,
                                                  const ProcessOptions& options, Fd& out_read, Fd& err_read) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(arguments.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) env_storage.emplace_back(*e);
  for (const auto& extra : options.extra_environment) {
    // Without "=" there is no name to replace; taking the empty prefix would match, and
    // drop, every inherited entry.
    const auto equals = extra.find('=');
    if (equals == std::string::npos || equals == 0) return std::unexpected(make_error_code(ProcessErrc::invalid_environment));
    const auto name = extra.substr(0, equals + 1);
    std::erase_if(env_storage, [&](const std::string& s) { return s.starts_with(name); });
    env_storage.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd out_write, err_write;
  FileActions file_actions;
  posix_spawn_file_actions_addopen(&file_actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
    out_read.fd = p[0];
    out_write.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
    err_read.fd = p[0];
    err_write.fd = p[1];
    posix_spawn_file_actions_adddup2(&file_actions.actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&file_actions.actions, err_write.fd, STDERR_FILENO);
  }
  // Each passed descriptor is first copied above every number the child receives: dup2 onto
  // the same number would keep its close-on-exec flag, and one dup2 must not overwrite a
  // number that a later one still reads from.
  std::vector<std::pair<int, int>> passed;  // ours, the child's number
  if (options.pass_descriptor >= 0) passed.emplace_back(options.pass_descriptor, 3);
  for (std::size_t i = 0; i < options.further_descriptors.size(); ++i) {
    passed.emplace_back(options.further_descriptors[i], 4 + static_cast<int>(i));
  }
  std::vector<Fd> passed_copies(passed.size());
  const int first_free = 4 + static_cast<int>(options.further_descriptors.size());
  for (std::size_t i = 0; i < passed.size(); ++i) {
    passed_copies[i].fd = ::fcntl(passed[i].first, F_DUPFD_CLOEXEC, first_free);
    if (passed_copies[i].fd < 0) return std::unexpected(errno_code(errno));
    posix_spawn_file_actions_adddup2(&file_actions.actions, passed_copies[i].fd, passed[i].second);
  }
  // Its own process group, so a kill reaches whatever the child started too. No blocked
  // signals: the command line blocks Ctrl-C in its threads to handle it itself, and a child
  // would otherwise inherit that.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &file_actions.actions, &attributes.attributes, argv.data(),
                                envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  return pid;
}

// Reaps `pid` without blocking, asking `give_up` between short pauses (0.5 ms growing to
// 20 ms) whether to stop waiting. Returns the wait status, std::nullopt when given up.
template <typename GiveUp>
std::expected<std::optional<int>, std::error_code> reap(pid_t pid, GiveUp give_up) {
  int status = 0;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return status;
    if (waited < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
    if (waited == 0) {
      if (give_up()) return std::optional<int>{};
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

void fill_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

std::error_code make_error_code(ProcessErrc e) {
  static const ProcessCategory category;
  return {static_cast<int>(e), category};
}

std::expected<ProcessResult, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ProcessOptions& options) {
  Fd out_read, err_read;
  auto spawned = spawn_child(program, arguments, options, out_read, err_read);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  ProcessResult result;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> killed_at;
  bool over_limit = false;
  auto kill_child = [&] {
    if (!killed_at) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed_at = std::chrono::steady_clock::now();
    }
  };
  auto should_kill = [&] {
    if (options.stop.stop_requested()) return true;
    return options.time_limit && std::chrono::steady_clock::now() - started >= *options.time_limit;
  };
  auto check_kill = [&] {
    if (!killed_at && should_kill()) {
      kill_child();
      result.killed_by_us = true;
    }
  };

  if (options.capture_output) {
    char buffer[65536];
    while (out_read.fd >= 0 || err_read.fd >= 0) {
      if (killed_at && std::chrono::steady_clock::now() - *killed_at >= drain_after_kill) break;
      pollfd fds[2];
      int n = 0;
      if (out_read.fd >= 0) fds[n++] = {out_read.fd, POLLIN, 0};
      if (err_read.fd >= 0) fds[n++] = {err_read.fd, POLLIN, 0};
      const int ready = ::poll(fds, static_cast<nfds_t>(n), 100);
      check_kill();
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        Fd& source = fds[i].fd == out_read.fd ? out_read : err_read;
        std::string& sink = fds[i].fd == out_read.fd ? result.standard_output : result.standard_error;
        if (got > 0) {
          if (sink.size() + static_cast<std::size_t>(got) > options.output_limit) {
            // Keeping more would let one child take the machine's memory; stop it instead.
            over_limit = true;
            kill_child();
            out_read.reset();
            err_read.reset();
            break;
          }
          sink.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          source.reset();
        }
      }
    }
  }

  // The child may close its output and still run: reap it without blocking, so that the
  // stop token and the time limit keep their force until it has ended.
  auto reaped = reap(pid, [&] {
    check_kill();
    return false;
  });
  if (!reaped) return std::unexpected(reaped.error());
  if (over_limit) return std::unexpected(make_error_code(ProcessErrc::output_too_large));
  fill_status(result, **reaped);
  return result;
}

std::expected<std::optional<ProcessResult>, std::error_code> start_process(const std::string& program,
                                                                           const std::vector<std::string>& arguments,
                                                                           std::chrono::milliseconds patience,
                                                                           const ProcessOptions& options) {
  ProcessOptions own = options;
  own.capture_output = false;  // nobody would read the pipes of a child left running
  Fd out_read, err_read;
  auto spawned = spawn_child(program, arguments, own, out_read, err_read);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto reaped = reap(pid, [&] { return std::chrono::steady_clock::now() >= deadline; });
  if (!reaped) return std::unexpected(reaped.error());
  if (*reaped) {
    ProcessResult result;
    fill_status(result, **reaped);
    return result;
  }
  // Still running: a thread of its own waits for this child alone (no SIGCHLD handler, no
  // waitpid(-1) that could take another part's child), so that the caller goes on and the
  // child leaves no zombie when it ends. The thread holds nothing of the caller's.
  auto wait_for_child = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(wait_for_child).detach();
  } catch (const std::system_error&) {
    wait_for_child();  // no thread to be had: wait here, as run_process would
    return ProcessResult{};
  }
  return std::optional<ProcessResult>{};
}

}  // namespace corvia::system
