/*
 * Gives each test a unique folder under the system temporary directory and deletes it with all its
 * contents on destruction. write, mkdir and symlink build paths relative to it. write_file and
 * read_file move whole files as raw bytes and throw std::runtime_error on failure.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvia::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards the pattern string is the name of
  // the created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvia-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolved through any links in the temporary root, so that path() compares equal to canonical
  // paths.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // Every call takes ec so that the destructor never throws; removal is best effort and its errors
  // are ignored.
  std::error_code ec;
  // Make read-only folders made by tests removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because changing permissions through a link would change its target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view bytes) const {
  const auto full = path_ / relative;
  write_file(full, std::string(bytes));
  return full;
}

std::filesystem::path TempDir::mkdir(const std::filesystem::path& relative) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full);
  return full;
}

std::filesystem::path TempDir::symlink(const std::filesystem::path& target, const std::filesystem::path& relative) const {
  const auto full = path_ / relative;
  // create_symlink throws if something already exists at full.
  std::filesystem::create_directories(full.parent_path());
  std::filesystem::create_symlink(target, full);
  return full;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Binary mode with trunc leaves exactly bytes in the file, with no newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failure to open and a failure to write both throw.
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read failed: " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvia::testing
