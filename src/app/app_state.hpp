#pragma once
// Start-up: the application data folder, the registry inside it and AppState, the only
// state shared by the commands (immutable once made, read by every thread without locks).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/version.hpp"  // kVersion, written by CMake from the project's version

namespace corvia::app {

inline constexpr std::string_view kBundleIdentifier = "it.corvia.wikiai";
inline constexpr std::string_view kProductName = "Corvia Wiki AI";

struct AppState {
  std::filesystem::path registry_path;
};

// $XDG_DATA_HOME/<bundle id>, or ~/.local/share/<bundle id> (macOS: ~/Library/Application
// Support/<bundle id>). The error explains why no folder could be named.
[[nodiscard]] std::expected<std::filesystem::path, std::string> application_data_folder();

// Creates the data folder with its parents (0700, whatever the umask) and the registry in
// it (0600); an existing data folder of this user that others could enter is closed to
// them. The error is the text that follows "Failed to setup app: ".
[[nodiscard]] std::expected<AppState, std::string> start_up(const std::filesystem::path& data_folder);

}  // namespace corvia::app
