#pragma once
// Opens a cited document in the desktop's application for its type.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corvia::app {

// The desktop's opener: "open" on macOS, "xdg-open" elsewhere.
[[nodiscard]] std::string default_opener();

// How long open_source waits for the opener before it stops waiting. Most openers hand
// the document to the viewer and end at once; some (xdg-open without a desktop session)
// run the viewer in the foreground until it is closed.
inline constexpr std::chrono::milliseconds kOpenerPatience{1000};

// Checks that `path` is absolute and names an existing regular file (links followed),
// then runs `opener` with the path as its single argument, no shell, and waits for it at
// most `patience`. An opener still running then is left to run (a thread of its own reaps
// it when it ends), so the caller's thread is never held for the viewer's lifetime. The
// opener's exit status is not examined. The error, for the user, is a path refused or an
// opener that could not be started.
[[nodiscard]] std::expected<void, std::string> open_source(std::string_view path,
                                                           const std::string& opener = default_opener(),
                                                           std::chrono::milliseconds patience = kOpenerPatience);

// How the desktop is asked to show a file in its folder. On Linux the file manager's
// org.freedesktop.FileManager1.ShowItems call (through `gdbus`, the file selected, where a
// file manager on the session bus answers it), else the opener on the containing folder;
// on macOS `open -R`, which selects the file in the Finder.
struct FolderShower {
  std::string bus_call = "gdbus";       // empty: straight to the opener
  std::string opener = default_opener();
  std::chrono::milliseconds patience = kOpenerPatience;
};

// The file's URI for the file manager: "file://" and the absolute path, every byte other
// than an unreserved character or "/" percent-encoded (RFC 3986).
[[nodiscard]] std::string file_uri(std::string_view absolute_path);

// Checks `path` as open_source does (absolute, an existing regular file), then shows it in
// its folder as `shower` says. The bus call is waited for at most `patience` and counts only
// when it ends with success; then the opener runs on the folder as open_source runs it on a
// file. The error, for the user: the path refused, or the opener not started.
[[nodiscard]] std::expected<void, std::string> show_in_folder(std::string_view path,
                                                              const FolderShower& shower = {});

}  // namespace corvia::app
