#pragma once
// Where the window may go: only the application's own scheme. Everything else (web
// addresses, files, other schemes, new windows) is refused by the shell.

#include <string_view>

namespace corvia::shell {

inline constexpr std::string_view kScheme = "corvia";
inline constexpr std::string_view kAppOrigin = "corvia://app";
inline constexpr std::string_view kStartUri = "corvia://app/index.html";

// True for "corvia://app" followed by the end, '/', '?' or '#'. Letter case of the scheme
// does not matter (URIs reach us normalised, but a refusal must not hinge on that); the
// host must be exactly "app", with no user, port or further host characters.
[[nodiscard]] bool is_app_uri(std::string_view uri);

// The path of an application URI, without query or fragment ("/" when empty).
[[nodiscard]] std::string_view app_uri_path(std::string_view uri);

}  // namespace corvia::shell
