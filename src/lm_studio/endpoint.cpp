#include "lm_studio/endpoint.hpp"

#include <variant>

#include "lm_studio/url.hpp"

namespace corvia::lm_studio {
namespace {

// The host is judged on its parsed form, never on the typed text: by then percent-encoding,
// IDNA mapping and the numeric IPv4 spellings have all been resolved.
bool is_loopback(const UrlHost& host) {
  if (const auto* domain = std::get_if<DomainHost>(&host)) return domain->ascii == "localhost";
  if (const auto* v4 = std::get_if<Ipv4Host>(&host)) return (v4->address >> 24) == 127;
  return std::get<Ipv6Host>(host) == Ipv6Host{{0, 0, 0, 0, 0, 0, 0, 1}};
}

}  // namespace

std::string BaseUrl::display() const {
  std::string shown = href_;
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  return shown;
}

std::expected<BaseUrl, LmError> safe_base_url(std::string_view endpoint) {
  auto url = parse_url(endpoint);
  if (!url || url->scheme != "http" || !url->username.empty() || !url->password.empty() ||
      !is_loopback(url->host)) {
    return std::unexpected(LmError::invalid_endpoint());
  }
  url->path = {""};
  url->query.reset();
  url->fragment.reset();
  return BaseUrl(url->href());
}

}  // namespace corvia::lm_studio
