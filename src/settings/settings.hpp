#pragma once
// What the window remembers between starts: the LM Studio address and the chosen model in
// <application data folder>/settings.json, the token in the desktop's keyring (keyring.hpp),
// never in a file. Where no keyring answers, the token is kept in this process's memory for
// the session instead, and the page is told so ("memoria").

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/files.hpp"
#include "util/json.hpp"

namespace corvia::settings {

struct Settings {
  std::optional<std::string> endpoint;
  std::optional<std::string> model;
  bool operator==(const Settings&) const = default;
};

enum class TokenStore { keyring, memory };

struct LoadedSettings {
  Settings settings;
  std::optional<std::string> token;
  TokenStore token_store = TokenStore::memory;
};

// The largest settings file read; anything longer is not ours and reads as no settings.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

[[nodiscard]] std::filesystem::path settings_path(const std::filesystem::path& data_folder);

// The settings in the file. A file that is missing, unreadable, too long or not a JSON object
// gives no settings; a key that is missing or not a string gives none for it, an endpoint that
// is not a loopback http address too (it could not be used). Unknown keys are ignored.
[[nodiscard]] Settings read_settings(const std::filesystem::path& data_folder);

// The new file written beside the old one and flushed to disk, not yet in its place: the
// old file is what readers see until commit() renames it over. Keys the file holds that this
// version does not know are kept as they were.
[[nodiscard]] std::expected<files::StagedFile, std::error_code> stage_settings(const std::filesystem::path& data_folder,
                                                                             const Settings& settings);

// Writes the file whole (stage_settings, then the rename and the folder's flush), first
// removing the temporary files a process that died mid-write left beside it.
[[nodiscard]] std::expected<void, std::error_code> write_settings(const std::filesystem::path& data_folder,
                                                                 const Settings& settings);

// "load_settings": the file's settings and the token, from this session's memory when the
// keyring did not answer when it was saved, else from the keyring; token_store says which
// (memory also when the keyring does not answer now, and then no token is known).
[[nodiscard]] LoadedSettings load_settings(const std::filesystem::path& data_folder);

// "save_settings": the endpoint (checked as every request checks it) and the model in the
// file, the token (trimmed; empty or none deletes it) in the keyring, or in memory for the
// session when the keyring does not answer. The error is the Italian text for the person; the
// token is never part of it, and nothing is changed when the endpoint is refused or the file
// cannot be written.
[[nodiscard]] std::expected<TokenStore, std::string> save_settings(const std::filesystem::path& data_folder,
                                                                   std::string_view endpoint,
                                                                   const std::optional<std::string>& model,
                                                                   const std::optional<std::string>& token);

// "keyring" or "memoria".
[[nodiscard]] std::string_view token_store_name(TokenStore store);
// { endpoint, model, token, tokenStore }
[[nodiscard]] Json to_json(const LoadedSettings& loaded);

}  // namespace corvia::settings
