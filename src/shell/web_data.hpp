#pragma once
// Where the window's web view keeps its own data: its local storage (the page's copy of each
// wiki's conversation, the ranking setting) and WebKit's other stores, and its cache.
//
// The data belongs to the application, so it lives in the application data folder, beside the
// registry: <application data folder>/webview. The cache goes to the user's cache folder under
// the same name as the data folder: <cache home>/it.corvia.wikiai. Earlier versions left the
// choice to WebKit, which names its folders after the program: <user data folder>/corvia-wiki-ai
// and <user cache folder>/corvia-wiki-ai. The layout inside is WebKit's own either way, so
// adopting an earlier folder is moving it whole.

#include <filesystem>

namespace corvia::shell {

struct WebDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// This version's folders.
[[nodiscard]] WebDataFolders web_data_folders(const std::filesystem::path& application_data_folder,
                                              const std::filesystem::path& cache_home);

// Where earlier versions' WebKit kept them, from GLib's user data and cache folders.
[[nodiscard]] WebDataFolders earlier_web_data_folders(const std::filesystem::path& user_data_folder,
                                                      const std::filesystem::path& user_cache_folder);

// Moves `earlier` to `current`, once: only when nothing is at `current` yet and `earlier` is
// a folder (or a link to one, which is moved as the link). Missing parents of `current` are
// made private (0700). Across file systems the folder is copied, renamed into place whole,
// then removed. Returns the folder WebKit should use: `current`, or `earlier` when it is there
// but could not be moved, so that no conversation copy is lost (the next start tries again).
// Once `current` exists, `earlier` is never looked at again: a folder an older version made
// afterwards is left alone.
[[nodiscard]] std::filesystem::path adopt_earlier_folder(const std::filesystem::path& earlier,
                                                         const std::filesystem::path& current);

}  // namespace corvia::shell
