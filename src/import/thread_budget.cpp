#include "import/thread_budget.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace corvia::importer {
namespace {

// How often a waiting thread looks at its stop token: short next to the work a token buys
// (a file, a page), long enough that waiting threads cost nothing.
constexpr int stop_poll_ms = 25;
// How often others look again while an urgent waiter waits for a token.
constexpr int urgent_pause_ms = 2;

bool write_byte(int fd, char byte) {
  for (;;) {
    const ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, stop_poll_ms);
      continue;
    }
    return false;
  }
}

// One byte to the helper. Its end may be gone (it was killed): that must be an error here,
// never a SIGPIPE that would end the application.
bool send_byte(int socket, char byte) {
  for (;;) {
    const ssize_t n = ::send(socket, &byte, 1, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::expected<std::shared_ptr<ThreadBudget>, std::error_code> ThreadBudget::make(std::size_t tokens,
                                                                                 std::uint64_t ocr_memory) {
  tokens = std::max<std::size_t>(tokens, 1);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::shared_ptr<ThreadBudget> budget(new ThreadBudget(ends[0], ends[1], tokens, ocr_memory));
  // A pipe holds at least 4096 bytes, far more than any machine's processors.
  for (std::size_t i = 0; i < tokens; ++i) {
    if (!write_byte(ends[1], '+')) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return budget;
}

ThreadBudget::ThreadBudget(int read_end, int write_end, std::size_t size, std::uint64_t ocr_memory)
    : read_end_(read_end), write_end_(write_end), size_(size), ocr_memory_(ocr_memory) {}

std::uint64_t ThreadBudget::reserve_ocr_memory(const std::stop_token& stop) {
  const std::uint64_t wanted = std::max<std::uint64_t>(1, size_) * ocr_worker_bytes;
  std::unique_lock lock(ocr_mutex_);
  const auto free_now = [&] { return ocr_memory_ > ocr_in_use_ ? ocr_memory_ - ocr_in_use_ : 0; };
  const auto may_start = [&] { return ocr_helpers_ == 0 || free_now() >= ocr_worker_bytes; };
  const auto take = [&] {
    // Alone, a helper gets one worker's worth even from a budget smaller than that.
    const std::uint64_t share = std::max(std::min(wanted, free_now()), ocr_helpers_ == 0 ? ocr_worker_bytes : 0);
    ocr_in_use_ += share;
    ocr_peak_ = std::max(ocr_peak_, ocr_in_use_);
    ++ocr_helpers_;
    return share;
  };
  if (may_start()) return take();
  // The caller holds a token of this budget: waiting for memory with it would keep the writer
  // and the running helper's workers from a processor. It goes back while this thread waits,
  // and is taken again, with the memory already held, before the helper starts.
  lock.unlock();
  release();
  lock.lock();
  const bool memory = ocr_changed_.wait(lock, stop, may_start);
  const std::uint64_t share = memory ? take() : 0;
  lock.unlock();
  if (acquire(stop)) return share;
  // Stopped: the caller still gives back the token it believes it holds, so one is taken
  // whatever the stop says (tokens keep coming free as the others finish their files).
  while (!take_byte()) {
    pollfd p{read_end_, POLLIN, 0};
    ::poll(&p, 1, stop_poll_ms);
  }
  if (share != 0) release_ocr_memory(share);
  return 0;
}

void ThreadBudget::release_ocr_memory(std::uint64_t bytes) {
  std::lock_guard lock(ocr_mutex_);
  ocr_in_use_ -= std::min(ocr_in_use_, bytes);
  if (ocr_helpers_ > 0) --ocr_helpers_;
  ocr_changed_.notify_all();
}

std::uint64_t ThreadBudget::peak_ocr_memory() const {
  std::lock_guard lock(ocr_mutex_);
  return ocr_peak_;
}

ThreadBudget::~ThreadBudget() {
  ::close(read_end_);
  ::close(write_end_);
}

void ThreadBudget::count_taken() {
  const std::size_t now = in_use_.fetch_add(1) + 1;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

bool ThreadBudget::take_byte() {
  char byte;
  for (;;) {
    const ssize_t n = ::read(read_end_, &byte, 1);
    if (n == 1) {
      count_taken();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ThreadBudget::try_acquire() { return urgent_waiting_.load() == 0 && take_byte(); }

bool ThreadBudget::acquire(const std::stop_token& stop, Priority priority) {
  if (priority == Priority::urgent) {
    urgent_waiting_.fetch_add(1);
    struct Done {
      std::atomic<int>& waiting;
      ~Done() { waiting.fetch_sub(1); }
    } done{urgent_waiting_};
    for (;;) {
      if (stop.stop_requested()) return false;
      if (take_byte()) return true;
      pollfd p{read_end_, POLLIN, 0};
      ::poll(&p, 1, stop_poll_ms);
    }
  }
  for (;;) {
    if (stop.stop_requested()) return false;
    if (try_acquire()) return true;
    if (urgent_waiting_.load() > 0) {
      // The free token is for the urgent waiter: do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(urgent_pause_ms));
      continue;
    }
    pollfd p{read_end_, POLLIN, 0};
    ::poll(&p, 1, stop_poll_ms);
  }
}

void ThreadBudget::release() {
  in_use_.fetch_sub(1);
  write_byte(write_end_, '+');
}

void ThreadBudget::lend(int channel, std::stop_token stop) {
  std::size_t held = 0;     // granted to the helper and not given back
  std::size_t wanted = 0;   // asked for and not granted yet
  bool open = true;
  while (open && !stop.stop_requested()) {
    pollfd p[2] = {{channel, POLLIN, 0}, {read_end_, POLLIN, 0}};
    // While an urgent waiter waits, a free token is not ours to watch for.
    const bool watch_tokens = wanted > 0 && urgent_waiting_.load() == 0;
    ::poll(p, watch_tokens ? 2 : 1, watch_tokens || wanted == 0 ? stop_poll_ms : urgent_pause_ms);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[64];
      const ssize_t n = ::read(channel, bytes, sizeof bytes);
      if (n <= 0) {
        if (n == 0 || errno != EINTR) open = false;
      } else {
        for (ssize_t i = 0; i < n; ++i) {
          if (bytes[i] == 'r') {
            ++wanted;
          } else if (bytes[i] == 'd' && held > 0) {
            --held;
            release();
          }
        }
      }
    }
    // Grant while tokens are free; a helper that no longer reads (it is ending) just keeps
    // its grants until it closes the socket.
    while (open && wanted > 0 && try_acquire()) {
      if (!send_byte(channel, 'g')) {
        release();
        open = false;
        break;
      }
      --wanted;
      ++held;
      lent_.fetch_add(1);
    }
  }
  for (; held > 0; --held) release();
}

}  // namespace corvia::importer
