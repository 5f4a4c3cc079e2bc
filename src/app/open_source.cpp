#include "app/open_source.hpp"

#include <filesystem>

#include "system/process.hpp"
#include "util/files.hpp"

namespace corvia::app {

std::string default_opener() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

std::expected<void, std::string> open_source(std::string_view path, const std::string& opener,
                                             std::chrono::milliseconds patience) {
  const std::filesystem::path file{std::string(path)};
  if (path.empty() || !file.is_absolute() || !files::is_regular_file(file)) {
    return std::unexpected(std::string("La fonte non esiste o non \xC3\xA8 un file valido"));
  }
  system::ProcessOptions options;
  options.capture_output = false;  // the opener shares our standard streams
  // The command runs on a pool thread that questions and imports need too: an opener that
  // keeps the viewer in the foreground is not waited for beyond `patience`.
  auto started = system::start_process(opener, {std::string(path)}, patience, options);
  if (!started) return std::unexpected("Impossibile aprire la fonte: " + started.error().message());
  return {};
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<void, std::string> show_in_folder(std::string_view path, const FolderShower& shower) {
  const std::filesystem::path file{std::string(path)};
  if (path.empty() || !file.is_absolute() || !files::is_regular_file(file)) {
    return std::unexpected(std::string("La fonte non esiste o non \xC3\xA8 un file valido"));
  }
#if defined(__APPLE__)
  system::ProcessOptions options;
  options.capture_output = false;
  auto started = system::start_process(shower.opener, {"-R", std::string(path)}, shower.patience, options);
  if (!started) return std::unexpected("Impossibile mostrare la cartella: " + started.error().message());
  return {};
#else
  if (!shower.bus_call.empty()) {
    // The file manager selects the file in its folder. Without a session bus or a file
    // manager on it, gdbus fails at once and the folder is opened instead.
    system::ProcessOptions quiet;
    quiet.time_limit = shower.patience;
    auto called = system::run_process(
        shower.bus_call,
        {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
         "--method", "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""},
        quiet);
    if (called && called->succeeded()) return {};
  }
  system::ProcessOptions options;
  options.capture_output = false;
  auto started =
      system::start_process(shower.opener, {file.parent_path().string()}, shower.patience, options);
  if (!started) return std::unexpected("Impossibile mostrare la cartella: " + started.error().message());
  return {};
#endif
}

}  // namespace corvia::app
