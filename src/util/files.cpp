#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace corvia::files {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

std::atomic<unsigned> temp_counter{0};
}  // namespace

std::expected<StagedFile, std::error_code> StagedFile::write(const std::filesystem::path& path,
                                                             std::string_view content) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto e = last_error();
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(e);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const auto e = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  return StagedFile(path, std::move(temp));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, std::error_code> StagedFile::commit() {
  if (temp_.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const auto e = last_error();
    ::unlink(temp_.c_str());
    temp_.clear();
    return std::unexpected(e);
  }
  temp_.clear();
  return {};
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view content) {
  auto staged = StagedFile::write(path, content);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto e = last_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvia::files
