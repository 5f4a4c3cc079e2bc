#pragma once
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <system_error>

namespace corvia::files {

// Writes the whole content to `path`, replacing what was there. The bytes go to a
// temporary file in the same folder first and are renamed over the target, so a crash
// never leaves a half-written file behind: readers see the old content or the new.
[[nodiscard]] std::expected<void, std::error_code> write_whole(const std::filesystem::path& path,
                                                               std::string_view content);

// A whole file written under a temporary name beside its target, waiting to replace it: a
// caller that must do something else first (commit a transaction) stages the bytes, so that a
// full disk is found out before that step, and renames them over the target after it. The
// temporary file is removed when the object goes away uncommitted.
class StagedFile {
 public:
  [[nodiscard]] static std::expected<StagedFile, std::error_code> write(const std::filesystem::path& target,
                                                                        std::string_view content);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the bytes over the target; once only.
  [[nodiscard]] std::expected<void, std::error_code> commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or moved from
};

// Reads a whole file.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Status checks that follow symbolic links and treat any failure as "no".
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);
[[nodiscard]] bool is_directory(const std::filesystem::path& path);

}  // namespace corvia::files
