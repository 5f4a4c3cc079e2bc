#pragma once
// A WHATWG URL parser for absolute URLs with a special scheme (http, https, ws, wss, ftp),
// parsed without a base URL. It exists for one job: deciding where a typed LM Studio
// address really points, the way a browser-grade parser would read it, so that no
// spelling trick (encoded hosts, numeric IPv4 forms, Unicode look-alikes, userinfo)
// can move a request off this machine. The file scheme and the non-special schemes
// are reported as unsupported rather than parsed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvia::lm_studio {

// A host name after IDNA processing: ASCII, lower-case.
struct DomainHost {
  std::string ascii;
  bool operator==(const DomainHost&) const = default;
};

struct Ipv4Host {
  std::uint32_t address = 0;
  bool operator==(const Ipv4Host&) const = default;
};

struct Ipv6Host {
  std::array<std::uint16_t, 8> pieces{};
  bool operator==(const Ipv6Host&) const = default;
};

using UrlHost = std::variant<DomainHost, Ipv4Host, Ipv6Host>;

// "example.com", "127.0.0.1", "[::1]".
[[nodiscard]] std::string serialize_host(const UrlHost& host);

// Why a text is not a URL this parser accepts.
enum class UrlFailure {
  MissingScheme,       // no "scheme:" at the start
  UnsupportedScheme,   // "file" or a non-special scheme
  HostMissing,         // empty host, or userinfo followed by nothing
  PortInvalid,         // a non-digit in the port
  PortOutOfRange,      // port above 65535
  Ipv4Invalid,         // the host ends in a number but is not a valid IPv4 address
  Ipv6Invalid,         // a bracketed host that is not a valid IPv6 address
  DomainInvalid,       // IDNA failure, empty result or a forbidden domain code point
};

[[nodiscard]] std::string_view describe(UrlFailure failure);

struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  UrlHost host;
  std::optional<std::uint16_t> port;  // absent when omitted or equal to the scheme's default
  std::vector<std::string> path;      // segments, percent-encoded
  std::optional<std::string> query;   // without "?", percent-encoded
  std::optional<std::string> fragment;  // without "#", percent-encoded

  [[nodiscard]] std::string hostname() const { return serialize_host(host); }
  [[nodiscard]] std::string pathname() const;
  // The URL serializer: "scheme://user:pass@host:port/path?query#fragment".
  [[nodiscard]] std::string href() const;
};

// Parses `input` (UTF-8; invalid sequences read as U+FFFD) as an absolute URL with no base.
[[nodiscard]] std::expected<Url, UrlFailure> parse_url(std::string_view input);

// The default port of a special scheme, if it has one.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace corvia::lm_studio
