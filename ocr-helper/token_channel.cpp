/*
 * Speaks the token protocol on the socket: acquire sends one 'r' and polls for a 'g' in 10 ms
 * slices, checking still_wanted between them, and release sends 'd'. asked_ keeps an unanswered
 * request, so a later acquire waits for that grant instead of asking again; once a send or read
 * fails, broken_ makes every later acquire fail at once.
 */
#include "token_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvia::ocr {
namespace {

constexpr int wait_slice_ms = 10;

bool send_byte(int fd, char byte) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::unique_ptr<TokenChannel> TokenChannel::from_environment(const char* value) {
  if (value == nullptr) return nullptr;
  const char* end = value + std::strlen(value);
  int fd = -1;
  const auto [rest, error] = std::from_chars(value, end, fd);
  // Descriptors 0 to 2 are the standard streams and are never taken as the channel.
  if (error != std::errc{} || rest != end || fd < 3) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
  return std::make_unique<TokenChannel>(fd);
}

bool TokenChannel::acquire(const std::function<bool()>& still_wanted) {
  // The lock keeps one thread waiting at a time, so a single outstanding 'r' matches a single 'g'.
  std::lock_guard lock(waiting_);
  if (broken_) return false;
  if (!asked_) {
    if (!send_byte(fd_, 'r')) {
      broken_ = true;
      return false;
    }
    asked_ = true;
  }
  while (still_wanted()) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_slice_ms);
    // A timeout or poll error loops back to still_wanted, so a stopped run leaves within about one
    // slice.
    if (ready <= 0) continue;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    // Any byte other than 'g' is ignored and the wait goes on.
    if (byte == 'g') {
      asked_ = false;
      return true;
    }
  }
  return false;
}

void TokenChannel::release() { send_byte(fd_, 'd'); }

}  // namespace corvia::ocr
