/*
 * Keeps the LM Studio address and model in settings.json and decides where the token lives.
 * read_object is the shared starting point: read_settings takes two keys from it, and
 * stage_settings rewrites it whole, so keys it does not set survive a save. load_settings prefers
 * a token kept in this process over the keyring. save_settings checks the endpoint and writes the
 * file before it touches the token, so a refused endpoint or a failed write leaves both the file
 * and the token as they were. When the keyring fails, SessionToken holds the token instead.
 */
#include "settings/settings.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "database/data_error.hpp"
#include "lm_studio/endpoint.hpp"
#include "settings/keyring.hpp"
#include "util/text.hpp"

namespace corvia::settings {
namespace {

constexpr std::string_view kFileName = "settings.json";

// The token of this session when the keyring did not take it. Process-wide: the window's
// commands run on several threads, and the token must outlive each of them.
class SessionToken {
 public:
  void keep(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    token_.reset();
  }
  std::optional<std::string> kept() {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  std::mutex mutex_;
  // Empty means no token is kept in memory; load_settings then asks the keyring.
  std::optional<std::string> token_;
};

// A function-local static is built once, on first use, even with several threads calling at once,
// and is shared by the whole process.
SessionToken& session_token() {
  static SessionToken token;
  return token;
}

// The file's JSON object, or an empty one when there is no usable file.
Json read_object(const std::filesystem::path& data_folder) {
  const auto path = settings_path(data_folder);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before reading, so a huge file is never loaded; the check after reading
  // catches a file that grew in between.
  if (ec || size > kMaxSettingsBytes) return Json::object();
  auto text = files::read_whole(path);
  if (!text || text->size() > kMaxSettingsBytes) return Json::object();
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Json::object();
  return json;
}

std::optional<std::string> string_value(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Temporary files of the settings written by a process that is gone ("settings.json.tmp-<pid>-<n>").
void remove_stale_temporaries(const std::filesystem::path& data_folder) {
  const std::string prefix = std::string(kFileName) + ".tmp-";
  std::error_code ec;
  // With the error_code overloads, an unreadable folder or a failed step ends the loop quietly.
  for (std::filesystem::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // For "settings.json.tmp-1234-7", pid is 1234 and after points at the '-'. Names like
    // "tmp-abc", "tmp-0-1" or a bare "tmp-1234" are skipped.
    if (error != std::errc{} || pid <= 0 || after == rest.data() + rest.size() || *after != '-') continue;
    // kill with signal 0 only probes for the process. A file is removed only when the probe fails
    // with ESRCH, meaning no such process; EPERM means it exists under another user, so the file
    // is kept. Files of this process are kept too, since it may be writing one.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

std::optional<std::string> trimmed_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  // Surrounding whitespace is dropped, and whitespace alone counts as no token: "  abc\n" gives
  // "abc", "   " gives none.
  std::string trimmed = text::trim(text::lossy_utf8(*token));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_folder) { return data_folder / kFileName; }

Settings read_settings(const std::filesystem::path& data_folder) {
  const Json object = read_object(data_folder);
  Settings settings{string_value(object, "endpoint"), string_value(object, "model")};
  // An endpoint that safe_base_url refuses reads as none, so callers never get an address they
  // could not use.
  if (settings.endpoint && !lm_studio::safe_base_url(*settings.endpoint)) settings.endpoint.reset();
  return settings;
}

std::expected<files::StagedFile, std::error_code> stage_settings(const std::filesystem::path& data_folder,
                                                                const Settings& settings) {
  Json object = read_object(data_folder);
  object.erase("token");  // a token never lives in this file, whoever put it there
  object["endpoint"] = settings.endpoint ? Json(text::lossy_utf8(*settings.endpoint)) : Json(nullptr);
  object["model"] = settings.model ? Json(text::lossy_utf8(*settings.model)) : Json(nullptr);
  // The replace handler keeps dump from throwing on invalid UTF-8 in keys carried over from the
  // old file.
  const std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return files::StagedFile::write(settings_path(data_folder), text, files::Flush::to_disk);
}

std::expected<void, std::error_code> write_settings(const std::filesystem::path& data_folder, const Settings& settings) {
  remove_stale_temporaries(data_folder);
  auto staged = stage_settings(data_folder, settings);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

LoadedSettings load_settings(const std::filesystem::path& data_folder) {
  LoadedSettings loaded;
  loaded.settings = read_settings(data_folder);
  // A kept token exists only because the keyring failed at the last save, so it wins over whatever
  // the keyring holds.
  if (auto kept = session_token().kept()) {
    loaded.token = std::move(kept);
    loaded.token_store = TokenStore::memory;
    return loaded;
  }
  // When the lookup fails, the token stays none and token_store keeps its default, memory.
  if (auto stored = keyring::lookup_token()) {
    loaded.token = trimmed_token(*stored);
    loaded.token_store = TokenStore::keyring;
  }
  return loaded;
}

std::expected<TokenStore, std::string> save_settings(const std::filesystem::path& data_folder,
                                                     std::string_view endpoint,
                                                     const std::optional<std::string>& model,
                                                     const std::optional<std::string>& token) {
  if (auto base = lm_studio::safe_base_url(endpoint); !base) return std::unexpected(base.error().message());
  if (auto written = write_settings(data_folder, Settings{std::string(endpoint), model}); !written) {
    return std::unexpected(database::DataError::io_or_disk(written.error()).message());
  }
  const auto given = trimmed_token(token);
  // A given token is stored; none, or one that trims to empty, deletes the keyring item.
  const auto stored = given ? keyring::store_token(*given) : keyring::clear_token();
  if (stored) {
    // The memory copy is dropped, or it would keep overriding the keyring on the next load.
    session_token().forget();
    return TokenStore::keyring;
  }
  if (given) {
    session_token().keep(*given);
  } else {
    // When the deletion failed, the memory copy is dropped too, so the deleted token is not served
    // from memory.
    session_token().forget();
  }
  return TokenStore::memory;
}

std::string_view token_store_name(TokenStore store) { return store == TokenStore::keyring ? "keyring" : "memoria"; }

Json to_json(const LoadedSettings& loaded) {
  Json out = Json::object();
  out["endpoint"] = loaded.settings.endpoint ? Json(*loaded.settings.endpoint) : Json(nullptr);
  out["model"] = loaded.settings.model ? Json(*loaded.settings.model) : Json(nullptr);
  out["token"] = loaded.token ? Json(*loaded.token) : Json(nullptr);
  out["tokenStore"] = std::string(token_store_name(loaded.token_store));
  return out;
}

}  // namespace corvia::settings
