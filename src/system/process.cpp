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

}  // namespace

std::error_code make_error_code(ProcessErrc e) {
  static const ProcessCategory category;
  return {static_cast<int>(e), category};
}

std::expected<ProcessResult, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ProcessOptions& options) {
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

  Fd out_read, out_write, err_read, err_write;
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
  Fd passed_copy;
  if (options.pass_descriptor >= 0) {
    int source = options.pass_descriptor;
    // dup2 onto the same number would keep its close-on-exec flag: give the child a copy.
    if (source == 3) {
      passed_copy.fd = ::fcntl(source, F_DUPFD_CLOEXEC, 4);
      if (passed_copy.fd < 0) return std::unexpected(errno_code(errno));
      source = passed_copy.fd;
    }
    posix_spawn_file_actions_adddup2(&file_actions.actions, source, 3);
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
  out_write.reset();
  err_write.reset();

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
  int status = 0;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
    if (waited == 0) {
      check_kill();
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
  }
  if (over_limit) return std::unexpected(make_error_code(ProcessErrc::output_too_large));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace corvia::system
