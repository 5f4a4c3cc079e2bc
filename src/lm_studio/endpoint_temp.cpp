// TEMPORARY: lets this branch link until the real URL parser lands. Accepts only
// "http://127.0.0.1:PORT" and "http://localhost:PORT" (optionally followed by a path).
// Delete before merging.
#include <string>

#include "lm_studio/endpoint.hpp"

namespace corvia::lm_studio {

std::string BaseUrl::display() const {
  std::string text = href_;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::expected<BaseUrl, LmError> safe_base_url(std::string_view endpoint) {
  for (const std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!endpoint.starts_with(host)) continue;
    std::string_view rest = endpoint.substr(host.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return std::unexpected(LmError::invalid_endpoint());
    if (digits < rest.size() && rest[digits] != '/') return std::unexpected(LmError::invalid_endpoint());
    return BaseUrl(std::string(host) + std::string(rest.substr(0, digits)) + "/");
  }
  return std::unexpected(LmError::invalid_endpoint());
}

}  // namespace corvia::lm_studio
