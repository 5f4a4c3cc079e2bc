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

}  // namespace corvia::app
