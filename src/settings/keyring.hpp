#pragma once
// The LM Studio token in the desktop's keyring, through libsecret (the Secret Service on the
// session bus: GNOME Keyring, KWallet). This file pair is the only place that knows libsecret,
// and a library of its own (corvia_keyring), so that nothing else links it.
//
// Each call waits for the keyring, prompts included (a locked keyring asks the person to unlock
// it), at most keyring_wait; an error is the text of whatever failed (no session bus, no Secret
// Service, a refused prompt, the wait passed). The token never appears in an error.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvia::settings::keyring {

inline constexpr std::chrono::seconds keyring_wait{90};

// The stored token; none when the keyring holds none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup_token();
// Stores the token in the default collection, replacing the one stored before.
[[nodiscard]] std::expected<void, std::string> store_token(std::string_view token);
// Deletes the stored token; no error when there was none.
[[nodiscard]] std::expected<void, std::string> clear_token();

}  // namespace corvia::settings::keyring
