#include "system/priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace corvia::system {

void lower_thread_priority() noexcept {
  constexpr int background_nice = 10;
  // On Linux a thread's nice value is its own: PRIO_PROCESS with a thread id changes that
  // thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || current >= background_nice) return;
  (void)::setpriority(PRIO_PROCESS, tid, background_nice);
}

}  // namespace corvia::system
