#include "settings/keyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvia::settings::keyring {
namespace {

// One item for the application: the attribute says what it is, so that a keyring browser
// (Seahorse) shows it, and nothing else matches it.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "it.corvia.wikiai.LmStudioToken",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* kService = "lm-studio";
constexpr const char* kLabel = "Corvia Wiki AI: token API di LM Studio";

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct CancellableUnref {
  void operator()(GCancellable* cancellable) const { g_object_unref(cancellable); }
};

// Runs one libsecret call with a cancellable that a watchdog cancels after keyring_wait: a
// keyring that never answers (or a prompt nobody sees) does not hold the command forever.
template <typename Call>
auto within_wait(Call call) {
  std::unique_ptr<GCancellable, CancellableUnref> cancellable(g_cancellable_new());
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, keyring_wait, [&] { return done; })) g_cancellable_cancel(cancellable.get());
  });
  auto result = call(cancellable.get());
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  return result;
}

std::string error_text(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> lookup_token() {
  return within_wait([](GCancellable* cancellable) -> std::expected<std::optional<std::string>, std::string> {
    GError* raw = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), cancellable, &raw, "service", kService, nullptr);
    ErrorPtr error(raw);
    if (error) {
      if (secret != nullptr) secret_password_free(secret);
      return std::unexpected(error_text(error.get(), "portachiavi non disponibile"));
    }
    if (secret == nullptr) return std::optional<std::string>{};
    std::string token(secret);
    secret_password_free(secret);  // wipes the keyring's copy before freeing it
    return std::optional<std::string>(std::move(token));
  });
}

std::expected<void, std::string> store_token(std::string_view token) {
  const std::string copy(token);
  return within_wait([&copy](GCancellable* cancellable) -> std::expected<void, std::string> {
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, kLabel, copy.c_str(),
                                                       cancellable, &raw, "service", kService, nullptr);
    ErrorPtr error(raw);
    if (!stored || error) return std::unexpected(error_text(error.get(), "il portachiavi non ha salvato il token"));
    return {};
  });
}

std::expected<void, std::string> clear_token() {
  return within_wait([](GCancellable* cancellable) -> std::expected<void, std::string> {
    GError* raw = nullptr;
    // False without an error: there was nothing to delete.
    (void)secret_password_clear_sync(token_schema(), cancellable, &raw, "service", kService, nullptr);
    ErrorPtr error(raw);
    if (error) return std::unexpected(error_text(error.get(), "portachiavi non disponibile"));
    return {};
  });
}

}  // namespace corvia::settings::keyring
