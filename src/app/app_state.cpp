#include "app/app_state.hpp"

#include <cstdlib>

#include "database/registry.hpp"
#include "documents/pdf.hpp"
#include "util/files.hpp"

namespace corvia::app {

std::expected<std::filesystem::path, std::string> application_data_folder() {
  const std::string bundle(kBundleIdentifier);
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (!home || !*home) return std::unexpected(std::string("cartella home non disponibile"));
  return std::filesystem::path(home) / "Library" / "Application Support" / bundle;
#else
  // The XDG rule: only an absolute XDG_DATA_HOME counts.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / bundle;
  }
  if (!home || !*home) return std::unexpected(std::string("cartella home non disponibile"));
  return std::filesystem::path(home) / ".local" / "share" / bundle;
#endif
}

std::expected<AppState, std::string> start_up(const std::filesystem::path& data_folder) {
  // The data folder names every wiki and where it lives: made 0700, with any missing
  // parent (the XDG rule). It belongs to the application alone, so a folder left open by an
  // earlier version is closed too; a link is followed but its target is not changed, and
  // a folder that cannot be closed still works as it did.
  auto made = files::create_private_folders(data_folder);
  if (!made) return std::unexpected(made.error().message());
  std::error_code ec;
  if (!std::filesystem::is_directory(data_folder, ec)) {
    return std::unexpected(std::error_code(ENOTDIR, std::generic_category()).message());
  }
  (void)files::restrict_own_folder(data_folder);
  // OCR folders left behind by a run that was killed mid-scan.
  documents::sweep_stale_temp_folders();
  AppState state{data_folder / "registry.sqlite3"};
  if (auto initialized = database::initialize_registry(state.registry_path); !initialized) {
    return std::unexpected(initialized.error().message());
  }
  return state;
}

}  // namespace corvia::app
