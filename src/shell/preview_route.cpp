#include "shell/preview_route.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "preview/preview.hpp"
#include "shell/policy.hpp"

namespace corvia::shell {
namespace {

constexpr std::string_view kPrefix = "/preview/";

std::optional<std::int64_t> id(std::string_view digits) {
  // At most 18 digits always fits in int64, whose maximum has 19, so from_chars cannot overflow.
  // Only ASCII digits pass, so there is no sign, though leading zeros are accepted.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// The query is taken from the whole URI because app_uri_path drops it.
std::string_view query_of(std::string_view uri) {
  const auto question = uri.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = uri.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return query;
}

}  // namespace

bool is_preview_uri(std::string_view uri) { return is_app_uri(uri) && app_uri_path(uri).starts_with(kPrefix); }

std::optional<PreviewRequest> parse_preview_uri(std::string_view uri) {
  if (!is_preview_uri(uri)) return std::nullopt;
  std::string_view rest = app_uri_path(uri).substr(kPrefix.size());
  PreviewRequest request;
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Everything after the second slash is the page part, so an extra slash ends up there and then
  // fails the digit check.
  std::string_view last = rest.substr(second + 1);
  if (!last.ends_with(".png")) return std::nullopt;
  last.remove_suffix(4);
  const auto wiki = id(rest.substr(0, first));
  const auto document = id(rest.substr(first + 1, second - first - 1));
  const auto page = id(last);
  if (!wiki || !document || !page) return std::nullopt;
  request.wiki_id = *wiki;
  request.document_id = *document;
  request.page = *page;
  std::string_view query = query_of(uri);
  // Pairs are split at '&' and only "scale=" counts, with the last one winning. Without one, the
  // request's default scale is kept. A bad scale rejects the whole request, and a good one is
  // clamped to the preview range.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("scale=")) continue;
    const std::string_view number = pair.substr(6);
    double scale = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), scale);
    // The whole number must be consumed, so "1.5x" or an empty value fails. from_chars also reads
    // "inf" and "nan", which isfinite then rejects.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(scale)) return std::nullopt;
    request.scale = std::clamp(scale, preview::kMinScale, preview::kMaxScale);
  }
  return request;
}

SchemeResponse serve_preview(const std::filesystem::path& registry, std::string_view uri) {
  // The page files' own 404: the same status, type and text whatever was wrong.
  SchemeResponse response = serve_asset("/\x01");
  const auto request = parse_preview_uri(uri);
  if (!request) return response;
  auto png = preview::page_png(registry, request->wiki_id, request->document_id, request->page, request->scale);
  if (!png) return response;
  response.status = 200;
  response.content_type = "image/png";
  // The Content-Security-Policy header is kept from the 404 response, while Content-Type is
  // replaced. no-store keeps the preview from being cached.
  response.headers.insert_or_assign("Content-Type", response.content_type);
  response.headers.insert_or_assign("Cache-Control", "no-store");
  response.body = std::move(*png);
  return response;
}

}  // namespace corvia::shell
