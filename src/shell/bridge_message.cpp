/*
 * Reads the JSON text the page posts through the command channel, checks its launch key, and sorts
 * it into a command call, a dialog call or a dropped message with a reason. Dialog options are
 * only checked later, by read_dialog_options, when the call is served. to_json writes those
 * options back with the page's camelCase keys, and dialog_answer shapes the chosen paths for the
 * page. new_launch_key makes the key that read_message later compares against.
 */
#include "shell/bridge_message.hpp"

#include <cstdio>
#include <random>

namespace corvia::shell {
namespace {

// Compares without stopping at the first difference.
bool same_key(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the key's length, never its content, changes the
  // time taken.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte's difference is ORed in, so the loop always runs the full length however many bytes
  // match.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Builds the error text that read_dialog_options returns, with the offending option in backticks.
std::string option_error(std::string_view key, std::string_view what) {
  return "opzioni della finestra di dialogo non valide: `" + std::string(key) + "` " + std::string(what);
}

}  // namespace

BridgeMessage read_message(std::string_view text, std::string_view key) {
  // No callback and exceptions off: text that does not parse gives a discarded value instead of
  // throwing.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return Dropped{"non è un oggetto JSON"};
  const auto k = message.find("key");
  // The key is checked before any other field is read. An empty expected key refuses every
  // message, so a launch without a key accepts no call at all.
  if (k == message.end() || !k->is_string() || key.empty() || !same_key(k->get_ref<const std::string&>(), key)) {
    return Dropped{"chiave assente o errata"};
  }
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return Dropped{"tipo di messaggio assente"};
  if (*kind == "command") {
    const auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return Dropped{"nome del comando assente"};
    const auto args = message.find("args");
    // A missing `args` becomes an empty object; an `args` of any other type is passed on as it is,
    // for the command to check.
    return CommandCall{name->get<std::string>(), args == message.end() ? Json::object() : *args};
  }
  if (*kind == "dialog") {
    const auto options = message.find("options");
    // Options of any type are kept here; read_dialog_options rejects a non-object when the call is
    // served.
    return DialogCall{options == message.end() ? Json::object() : *options};
  }
  return Dropped{"tipo di messaggio sconosciuto"};
}

// Every option may be missing, and null counts as missing and keeps the default. The first wrong
// type ends the reading, so {"multiple": "yes"} gives "… `multiple` deve essere un booleano".
std::expected<DialogOptions, std::string> read_dialog_options(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("opzioni della finestra di dialogo non valide: serve un oggetto"));
  DialogOptions options;
  // Both helpers return an error text, or nullopt when the key is missing and also when the value
  // was stored.
  auto flag = [&](const char* key, auto assign) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return option_error(key, "deve essere un booleano");
    assign(it->get<bool>());
    return std::nullopt;
  };
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return option_error(key, "deve essere una stringa");
    out = it->get<std::string>();
    return std::nullopt;
  };
  // This order decides which error is reported when several options are wrong at once.
  if (auto e = flag("directory", [&](bool v) { options.directory = v; })) return std::unexpected(*e);
  if (auto e = flag("multiple", [&](bool v) { options.multiple = v; })) return std::unexpected(*e);
  if (auto e = text("title", options.title)) return std::unexpected(*e);
  if (auto e = text("defaultPath", options.default_path)) return std::unexpected(*e);
  if (auto e = flag("canCreateDirectories", [&](bool v) { options.can_create_directories = v; })) {
    return std::unexpected(*e);
  }
  // Each filter needs a string `name` and an array of string `extensions`. An empty extensions
  // array is accepted.
  if (const auto it = json.find("filters"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(option_error("filters", "deve essere un array"));
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return std::unexpected(option_error("filters", "deve contenere oggetti con `name` ed `extensions`"));
      }
      DialogFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return std::unexpected(option_error("filters", "ha un'estensione che non è una stringa"));
        filter.extensions.push_back(e.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

// Unset optionals are written as null, so every key is always present in the result.
Json to_json(const DialogOptions& options) {
  Json filters = Json::array();
  for (const auto& f : options.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  Json out = Json::object();
  out["directory"] = options.directory;
  out["multiple"] = options.multiple;
  out["title"] = options.title ? Json(*options.title) : Json(nullptr);
  out["filters"] = std::move(filters);
  out["defaultPath"] = options.default_path ? Json(*options.default_path) : Json(nullptr);
  out["canCreateDirectories"] = options.can_create_directories ? Json(*options.can_create_directories) : Json(nullptr);
  return out;
}

// No paths means a cancel, which gives null. With `multiple` set the answer is a list even for one
// path; otherwise only the first path is returned.
Json dialog_answer(const DialogOptions& options, const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  if (options.multiple) return Json(paths);
  return Json(paths.front());
}

// Four draws, each printed as eight zero-padded hex digits, make the 32 digits. `part` holds 9
// chars for the terminating null that snprintf writes.
std::string new_launch_key() {
  std::random_device random;  // the kernel's generator on Linux
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    key += part;
  }
  return key;
}

}  // namespace corvia::shell
