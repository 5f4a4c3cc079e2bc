#pragma once
// What the page sends through the command channel, read without trusting it. The page's
// bridge (bridge_script) posts one JSON text per call:
//   {"key": K, "kind": "command", "name": NAME, "args": {…}}
//   {"key": K, "kind": "dialog", "options": {…}}
// K is the per-launch key that only our own page (top frame, application scheme) is given.
// A message with another key, or that is not such an object, is dropped without a reply.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace corvia::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The open dialog's options as the page passes them (camelCase keys: "directory",
// "multiple", "title", "filters", "defaultPath", "canCreateDirectories").
struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;
  std::optional<bool> can_create_directories;  // none: the dialog's default
};

struct CommandCall {
  std::string name;
  Json args;
};
struct DialogCall {
  Json options;  // checked by read_dialog_options when the call is served
};
struct Dropped {
  std::string reason;  // for a debugging trace only; the page is told nothing
};
using BridgeMessage = std::variant<CommandCall, DialogCall, Dropped>;

[[nodiscard]] BridgeMessage read_message(std::string_view text, std::string_view key);

// The error names the option that is wrong; missing options take their defaults.
[[nodiscard]] std::expected<DialogOptions, std::string> read_dialog_options(const Json& options);
[[nodiscard]] Json to_json(const DialogOptions& options);

// The dialog's answer for the page: null when cancelled, a list when several items may be
// chosen, otherwise the one path.
[[nodiscard]] Json dialog_answer(const DialogOptions& options, const std::vector<std::string>& paths);

// A fresh random key for one launch (32 hexadecimal digits).
[[nodiscard]] std::string new_launch_key();

}  // namespace corvia::shell
