#pragma once
// The page's files, built from ui/ and compressed with Brotli at build time, compiled into
// the executable and served to the window from the application's own scheme.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvia::shell {

struct EmbeddedAsset {
  std::string_view path;                     // "/index.html", "/assets/index-<hash>.js"
  std::span<const unsigned char> brotli;     // the file compressed (RFC 7932)
  std::size_t size;                          // the file's size once decompressed
};

// Generated at build time (sorted by path).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

// The policy sent with every response of the scheme. The command channel is WebKit's script
// message handler, which is not a network source, so connect-src allows nothing at all.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
    "font-src 'self' data:";

// Content type by the file's extension; unknown extensions are application/octet-stream.
// A bare MIME type: WebKit takes a scheme response's type as given, and "text/css;
// charset=utf-8" is not CSS to it (the stylesheet is then refused). Text files are UTF-8,
// which is what the page's documents, scripts and stylesheets default to.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// One response of the scheme, ready to hand to WebKit.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::map<std::string, std::string> headers;  // always Content-Security-Policy and Content-Type
  std::string body;
};

// Answers a request for `path` (the URI's path, query and fragment already removed): "/"
// is "/index.html"; a path with no file is 404 with a short text body. An asset that does
// not decompress to its recorded size is 500: a damaged build must not show half a page.
[[nodiscard]] SchemeResponse serve_asset(std::string_view path);

// Decompresses one asset; nullopt when the data is damaged.
[[nodiscard]] std::optional<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace corvia::shell
