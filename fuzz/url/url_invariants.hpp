#pragma once
// Properties every input must keep, whatever the bytes: shared by the libFuzzer target and by
// the test that replays its corpus. Each returns a description of the broken property, or
// nothing when all hold.

#include <optional>
#include <string>
#include <string_view>

#include "lm_studio/endpoint.hpp"
#include "lm_studio/url.hpp"

namespace corvia::fuzz {

// The accepted base URL, read as text without the parser: "http://", one loopback host,
// an optional port of digits, and "/".
inline bool looks_like_loopback_base(std::string_view href) {
  constexpr std::string_view kScheme = "http://";
  if (!href.starts_with(kScheme) || !href.ends_with('/')) return false;
  std::string_view rest = href.substr(kScheme.size(), href.size() - kScheme.size() - 1);
  std::string_view host = rest;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && !rest.ends_with(']')) {
    host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

inline std::optional<std::string> check_url_invariants(std::string_view input) {
  if (const auto url = lm_studio::parse_url(input)) {
    // Serialising and parsing again must be a fixed point, or two components that read the
    // same URL could disagree about where it points.
    const std::string href = url->href();
    const auto again = lm_studio::parse_url(href);
    if (!again) return "href does not parse again: " + href;
    if (again->href() != href) return "href changes when parsed again: " + href + " -> " + again->href();
  }
  if (const auto base = lm_studio::safe_base_url(input)) {
    if (!looks_like_loopback_base(base->href())) return "accepted a non-loopback base: " + base->href();
    const auto again = lm_studio::safe_base_url(base->href());
    if (!again || again->href() != base->href()) return "base URL not stable: " + base->href();
  }
  return std::nullopt;
}

}  // namespace corvia::fuzz
