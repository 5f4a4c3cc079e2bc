#include "page_reports.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace corvia::ocr {

std::unique_ptr<PageReports> PageReports::from_environment(const char* value) {
  if (value == nullptr) return nullptr;
  const char* end = value + std::strlen(value);
  int fd = -1;
  const auto [rest, error] = std::from_chars(value, end, fd);
  if (error != std::errc{} || rest != end || fd < 3) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
  return std::make_unique<PageReports>(fd);
}

void PageReports::send(std::string_view word, std::int64_t number) {
  std::string line(word);
  line += ' ';
  line += std::to_string(number);
  line += '\n';
  std::lock_guard lock(mutex_);
  if (broken_) return;
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL: an application that has gone must not end the helper with SIGPIPE. A full
    // socket (the application not reading for a while) drops the line rather than holding up
    // the pages; once part of a line is out, the rest waits, so that no line is ever torn.
    const int flags = MSG_NOSIGNAL | (done == 0 ? MSG_DONTWAIT : 0);
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      broken_ = true;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace corvia::ocr
