#include "database/source_note.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "database/yaml.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Creates a fresh temporary file beside `target`. Its name starts with a dot, so a file
// left behind by a crash does not pass for a note.
std::expected<std::pair<int, std::filesystem::path>, std::error_code> create_temporary(
    const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temporary = target.parent_path() / ("." + target.filename().native() + "." +
                                                              std::to_string(::getpid()) + "-" +
                                                              std::to_string(counter++) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(temporary)};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::filesystem::path source_note_path(const std::filesystem::path& wiki_folder, std::int64_t document_id) {
  return wiki_folder / "sources" / ("source-" + std::to_string(document_id) + ".md");
}

std::string source_note_text(const std::filesystem::path& document_path, std::string_view hash,
                             std::span<const documents::Chunk> chunks) {
  const std::string name = text::utf8_file_name(document_path).value_or("documento");
  std::string out;
  out += "---\n";
  out += "title: \"" + escape_yaml(name) + "\"\n";
  out += "original_path: \"" + escape_yaml(text::path_text(document_path)) + "\"\n";
  out += "sha256: \"";
  out += hash;
  out += "\"\n";
  out += "---\n";
  out += "\n";
  out += "# " + name + "\n";
  out += "\n";
  for (const documents::Chunk& chunk : chunks) {
    if (chunk.page) out += "## Pagina " + std::to_string(*chunk.page) + "\n\n";
    out += chunk.content;
    out += "\n\n";
  }
  return out;
}

std::expected<void, std::error_code> write_source_note(const std::filesystem::path& wiki_folder,
                                                       std::int64_t document_id,
                                                       const std::filesystem::path& document_path,
                                                       std::string_view hash,
                                                       std::span<const documents::Chunk> chunks) {
  const std::string note = source_note_text(document_path, hash, chunks);
  const std::filesystem::path target = source_note_path(wiki_folder, document_id);
  auto temporary = create_temporary(target);
  if (!temporary) return std::unexpected(temporary.error());
  const auto [fd, temporary_path] = std::move(*temporary);

  // fsync before rename: without it a power cut could leave the new name pointing at an
  // empty file.
  std::error_code error;
  if (!write_all(fd, note) || ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary_path.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary_path.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace corvia::database
