#pragma once
// A fresh folder under /tmp for one test, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvia::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `bytes` at `relative`, creating the folders on the way; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;
  std::filesystem::path mkdir(const std::filesystem::path& relative) const;
  // A symbolic link at `relative` pointing to `target` (taken as is).
  std::filesystem::path symlink(const std::filesystem::path& target, const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace corvia::testing
