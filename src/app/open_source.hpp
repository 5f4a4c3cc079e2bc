#pragma once
// Opens a cited document in the desktop's application for its type.

#include <expected>
#include <string>
#include <string_view>

namespace corvia::app {

// The desktop's opener: "open" on macOS, "xdg-open" elsewhere.
[[nodiscard]] std::string default_opener();

// Checks that `path` is absolute and names an existing regular file (links followed),
// then runs `opener` with the path as its single argument, no shell, and waits for it.
// The opener's exit status is not examined. The error is the message for the user.
[[nodiscard]] std::expected<void, std::string> open_source(std::string_view path,
                                                           const std::string& opener = default_opener());

}  // namespace corvia::app
