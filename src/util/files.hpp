#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <system_error>

namespace corvia::files {

// A wiki holds readable copies of personal documents and the conversation about them, and
// the application data folder names every wiki: what the application makes is for the
// person alone. These are the modes it gives, whatever the umask (which may only take bits
// away, and may be as open as 0000): folders 0700, files 0600.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// How far a whole-file write goes before it counts as done.
enum class Flush {
  // The rename alone: after a crash of the process readers see the old bytes or the new; a
  // power cut may leave an empty file (what notes and transcripts accept: they are rebuilt).
  rename_only,
  // The bytes are flushed to disk (fsync) before the rename, and the rename (the folder's
  // fsync) before the write counts as done: a power cut also leaves the old bytes or the new.
  to_disk,
};

// Writes the whole content to `path`, replacing what was there. The bytes go to a
// temporary file in the same folder first and are renamed over the target, so a crash
// never leaves a half-written file behind: readers see the old content or the new.
// The temporary file is created 0600 and never follows a link, so the file at `path`
// ends 0600 whatever the umask and whatever mode the file it replaced had.
[[nodiscard]] std::expected<void, std::error_code> write_whole(const std::filesystem::path& path,
                                                               std::string_view content,
                                                               Flush flush = Flush::rename_only);

// A whole file written under a temporary name beside its target, waiting to replace it: a
// caller that must do something else first (commit a transaction) stages the bytes, so that a
// full disk is found out before that step, and renames them over the target after it. The
// temporary file is made as write_whole's (0600, never through a link) and removed when the
// object goes away uncommitted.
class StagedFile {
 public:
  [[nodiscard]] static std::expected<StagedFile, std::error_code> write(const std::filesystem::path& target,
                                                                        std::string_view content,
                                                                        Flush flush = Flush::rename_only);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the bytes over the target; once only.
  [[nodiscard]] std::expected<void, std::error_code> commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, Flush flush)
      : target_(std::move(target)), temp_(std::move(temp)), flush_(flush) {}
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or moved from
  Flush flush_ = Flush::rename_only;
};

// Reads a whole file.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Makes the folder `path` (its parent must exist) with mode 0700. True when it was made
// here; false when a folder (or a link to one) was already there: its mode is left as it
// is, for it may be a folder of the person's. Anything else in the way is EEXIST.
[[nodiscard]] std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path);

// The same with every missing parent, each made 0700 (the XDG rule for the folders an
// application creates under the person's data home). Existing folders are left as they are.
[[nodiscard]] std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& path);

// Makes an empty file 0600 at `path` when nothing is there (never through a link). True
// when it was made here, false when something already was (left untouched).
[[nodiscard]] std::expected<bool, std::error_code> create_private_file(const std::filesystem::path& path);

// Takes the group and other bits off the folder `path` when it is a real folder (not a
// link) owned by this user; anything else is left alone. For folders that belong to the
// application alone and may have been made by an earlier version with an open mode.
[[nodiscard]] std::expected<void, std::error_code> restrict_own_folder(const std::filesystem::path& path);

// Status checks that follow symbolic links and treat any failure as "no".
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);
[[nodiscard]] bool is_directory(const std::filesystem::path& path);

}  // namespace corvia::files
