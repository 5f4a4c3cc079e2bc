/*
 * Recognises the application's own URIs and extracts their path. app_uri_path relies on is_app_uri
 * having passed to know how many characters the origin takes.
 */
#include "shell/policy.hpp"

namespace corvia::shell {

bool is_app_uri(std::string_view uri) {
  constexpr std::string_view kRest = "://app";
  if (uri.size() < kScheme.size() + kRest.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  if (uri.substr(kScheme.size(), kRest.size()) != kRest) return false;
  const std::string_view after = uri.substr(kScheme.size() + kRest.size());
  return after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#';
}

std::string_view app_uri_path(std::string_view uri) {
  if (!is_app_uri(uri)) return {};
  std::string_view path = uri.substr(kAppOrigin.size());
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace corvia::shell
