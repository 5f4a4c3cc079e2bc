#pragma once
// Helpers of the LM Studio tests: temporary folders, environment overrides, and loopback
// sockets that prove whether anything tried to connect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "lm-standin/standin.hpp"
#include "support/temp_dir.hpp"

namespace corvia::lm_test {

// Time-outs for the tests: `quick` where the request is meant to time out, `ample` where it
// is meant to succeed (never actually waited for when the code is right).
inline constexpr auto quick = std::chrono::milliseconds(300);
inline constexpr auto ample = std::chrono::seconds(10);
// Longer than any test: the stand-in's waits end early when it stops.
inline constexpr auto forever = std::chrono::milliseconds(600'000);

using TempDir = testing::TempDir;

// Sets or unsets environment variables and puts the previous values back on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = ::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A TCP socket on 127.0.0.1 with a free port. With `listening` it accepts connections into
// its backlog but never serves them, so a connection attempt is seen and nothing is answered;
// without, the port is reserved but refuses every connection.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a loopback socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True when a connection is waiting in the backlog. A client's connect completes in the
  // kernel before the client's call returns, so this is exact once the call has returned.
  [[nodiscard]] bool contacted() const {
    pollfd poll_fd{fd_, POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stand-in server started on a free port for the length of a test.
class RunningStandin {
 public:
  explicit RunningStandin(lm_standin::Script script = lm_standin::Script()) : server_(std::move(script)) {
    if (!server_.start(0)) throw std::runtime_error("cannot start the stand-in");
  }
  lm_standin::Server& operator*() { return server_; }
  lm_standin::Server* operator->() { return &server_; }

 private:
  lm_standin::Server server_;
};

}  // namespace corvia::lm_test
