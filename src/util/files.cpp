/*
 * Writes, reads and creates files and folders through POSIX calls, and gives everything it creates
 * owner-only modes whatever the umask. StagedFile::write puts the content under a fresh temporary
 * name beside the target, commit renames that file over the target, and the destructor deletes a
 * temporary that was never committed; write_whole runs these two steps back to back. The folder
 * helpers build on create_private_folder and use is_directory to tell an existing folder from
 * anything else. Errors come back as generic_category codes built from errno.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace corvia::files {
namespace {
// Must be called right after the failing call: the close and unlink on the error paths below may
// change errno, so each path takes its code first.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Shared by all threads; together with the process id it makes each temporary name distinct within
// this process.
std::atomic<unsigned> temp_counter{0};
}  // namespace

std::expected<StagedFile, std::error_code> StagedFile::write(const std::filesystem::path& path,
                                                             std::string_view content, Flush flush) {
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL: a name left by a killed process whose number came round again, or a link put
  // there, is never written through; the next name is taken instead.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    // Only a name clash is retried, each time with a new counter value. Any other error, or a
    // clash on the attempt numbered 16 (the seventeenth try), fails the write.
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return std::unexpected(last_error());
  }
  // The umask may have taken the owner's bits too; the file is 0600 before it holds a byte.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    const auto e = last_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from what was written. EINTR
  // retries the same chunk; any other error removes the temporary file.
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
  // Only to_disk waits for the bytes to reach the disk before the file is handed on for commit.
  if (flush == Flush::to_disk && ::fsync(fd) != 0) {
    const auto e = last_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  // close can report an error from an earlier write, so its failure also counts and removes the
  // temporary file.
  if (::close(fd) != 0) {
    const auto e = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  return StagedFile(path, std::move(temp), flush);
}

// The moved-from object keeps an empty temp_, so its destructor unlinks nothing and its commit
// fails.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), flush_(other.flush_) {}

StagedFile::~StagedFile() {
  // Removes an uncommitted temporary; after commit or a move temp_ is empty and nothing happens.
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, std::error_code> StagedFile::commit() {
  // An empty temp_ means commit already ran, whether it succeeded or not, or the object was moved
  // from; either way the call fails with EINVAL.
  if (temp_.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // On failure the temporary is removed and cleared, so a second commit also gets EINVAL.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const auto e = last_error();
    ::unlink(temp_.c_str());
    temp_.clear();
    return std::unexpected(e);
  }
  temp_.clear();
  if (flush_ == Flush::to_disk) {
    // The rename is an entry of the folder: flushed with the folder.
    auto folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Any error from here on comes after a successful rename: the target already holds the new
    // content although the call reports failure.
    if (fd < 0) return std::unexpected(last_error());
    const int rc = ::fsync(fd);
    const auto e = rc == 0 ? std::error_code() : last_error();
    ::close(fd);
    if (rc != 0) return std::unexpected(e);
  }
  return {};
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view content,
                                                 Flush flush) {
  auto staged = StagedFile::write(path, content, flush);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  // A 64 KiB stack buffer; reads repeat until read returns 0 and retry on EINTR, so the whole file
  // is gathered in memory.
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

std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) {
    const int e = errno;
    // An existing folder, or a link to one since is_directory follows links, gives false; a file
    // in the way keeps the EEXIST error.
    if (e == EEXIST && files::is_directory(path)) return false;
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  // mkdir applies the umask, which may also have taken the owner's bits.
  if (::chmod(path.c_str(), kPrivateFolderMode) != 0) return std::unexpected(last_error());
  return true;
}

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& path) {
  // The missing tail of the path, deepest first; then made from the top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = path.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
  // The walk up from the normalized path collects every level that is not a folder. For /a/b/c
  // where only /a exists, missing holds /a/b/c and then /a/b, and the loop below makes /a/b before
  // /a/b/c.
  while (!p.empty() && !files::is_directory(p)) {
    missing.push_back(p);
    auto parent = p.parent_path();
    // The root is its own parent, which stops the walk; a relative path stops once its parent is
    // empty.
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A level that exists but is not a folder fails with EEXIST and stops the rest; folders
    // already made stay.
    auto made = create_private_folder(*it);
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

std::expected<bool, std::error_code> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    // With O_EXCL anything already at the path, a symbolic link included, gives EEXIST, which is
    // reported as false.
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    const auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  return true;
}

std::expected<void, std::error_code> restrict_own_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link, or nothing there: not ours to change.
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Only a folder owned by the effective user with some group or other bit set is changed. The
  // mask keeps the owner bits and setuid, setgid and sticky: 0755 becomes 0700, and 01777 becomes
  // 01700.
  if (rc == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) rc = ::fchmod(fd, st.st_mode & 07700);
  // errno is saved before close, which may change it.
  const int e = rc == 0 ? 0 : errno;
  ::close(fd);
  if (e != 0) return std::unexpected(std::error_code(e, std::generic_category()));
  return {};
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts; any stat failure gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvia::files
