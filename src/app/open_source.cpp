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

}  // namespace corvia::app
