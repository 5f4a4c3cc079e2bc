#include "shell/web_data.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "app/app_state.hpp"
#include "util/files.hpp"

namespace corvia::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEarlierName = "corvia-wiki-ai";  // the program's name, WebKit's choice

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Another file system: copied beside `current` under a temporary name, then renamed into
// place, so that `current` never holds half a copy.
bool copy_then_remove(const fs::path& earlier, const fs::path& current) {
  fs::path partial = current;
  partial += ".partial";
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::copy(earlier, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(partial, current, ec);
  if (ec) {
    fs::remove_all(partial, ec);
    return false;
  }
  fs::remove_all(earlier, ec);  // a part left behind is no longer read
  return true;
}

}  // namespace

WebDataFolders web_data_folders(const fs::path& application_data_folder, const fs::path& cache_home) {
  return {application_data_folder / "webview", cache_home / std::string(app::kBundleIdentifier)};
}

WebDataFolders earlier_web_data_folders(const fs::path& user_data_folder, const fs::path& user_cache_folder) {
  return {user_data_folder / kEarlierName, user_cache_folder / kEarlierName};
}

fs::path adopt_earlier_folder(const fs::path& earlier, const fs::path& current) {
  if (earlier.empty() || exists_here(current) || !files::is_directory(earlier)) return current;
  if (!files::create_private_folders(current.parent_path())) return earlier;
  std::error_code ec;
  fs::rename(earlier, current, ec);
  if (!ec) return current;
  if (ec == std::errc::cross_device_link && copy_then_remove(earlier, current)) return current;
  return earlier;
}

}  // namespace corvia::shell
