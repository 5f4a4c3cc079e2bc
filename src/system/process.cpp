#include "system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace corvia::system {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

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
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_storage, [&](const std::string& s) { return s.starts_with(name); });
    env_storage.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd out_read, out_write, err_read, err_write;
  FileActions file_actions;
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
  // Its own process group, so a kill reaches whatever the child started too.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &file_actions.actions, &attributes.attributes, argv.data(),
                                envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  const auto started = std::chrono::steady_clock::now();
  auto kill_child = [&] {
    if (!result.killed_by_us) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      result.killed_by_us = true;
    }
  };
  auto should_kill = [&] {
    if (options.stop.stop_requested()) return true;
    return options.time_limit && std::chrono::steady_clock::now() - started >= *options.time_limit;
  };

  if (options.capture_output) {
    char buffer[65536];
    while (out_read.fd >= 0 || err_read.fd >= 0) {
      pollfd fds[2];
      int n = 0;
      if (out_read.fd >= 0) fds[n++] = {out_read.fd, POLLIN, 0};
      if (err_read.fd >= 0) fds[n++] = {err_read.fd, POLLIN, 0};
      const int ready = ::poll(fds, static_cast<nfds_t>(n), 100);
      if (should_kill()) kill_child();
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
          sink.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          source.reset();
        }
      }
    }
  }

  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, options.capture_output ? 0 : WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
    if (waited == 0) {
      if (should_kill()) kill_child();
      ::usleep(20000);
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace corvia::system
