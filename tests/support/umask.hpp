#pragma once
// For tests of the modes the application gives what it makes: a umask set for one scope
// (the process's, so only for tests that run alone in their process's thread of control),
// and the permission bits of a path.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvia::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits (07777) of `path` itself, a link not followed; none when nothing is there.
inline std::optional<mode_t> mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

}  // namespace corvia::testing
