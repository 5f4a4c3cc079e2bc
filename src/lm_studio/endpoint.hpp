#pragma once
// The guard that keeps every request on this machine: the typed LM Studio address is
// parsed as a WHATWG URL and accepted only for http on a loopback host.

#include <expected>
#include <string>
#include <string_view>

#include "lm_studio/lm_error.hpp"

namespace corvia::lm_studio {

// An http URL on a loopback host with path "/" and nothing else: "http://HOST[:PORT]/".
class BaseUrl {
 public:
  // The serialised URL, always ending in "/" (for example "http://127.0.0.1:1234/").
  [[nodiscard]] const std::string& href() const { return href_; }
  // A path relative to the root ("api/v1/models") resolved against this base.
  [[nodiscard]] std::string resolve(std::string_view relative_path) const { return href_ + std::string(relative_path); }
  // The text shown to users: href with every trailing "/" removed.
  [[nodiscard]] std::string display() const;

 private:
  friend std::expected<BaseUrl, LmError> safe_base_url(std::string_view endpoint);
  explicit BaseUrl(std::string href) : href_(std::move(href)) {}
  std::string href_;
};

// Parses the endpoint the user typed; InvalidEndpoint unless it is http on
// localhost, 127.0.0.0/8 or [::1] without user information.
[[nodiscard]] std::expected<BaseUrl, LmError> safe_base_url(std::string_view endpoint);

}  // namespace corvia::lm_studio
