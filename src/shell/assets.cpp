/*
 * Serves the window's files from assets built into the program, compressed with Brotli and looked
 * up by path. serve_asset binary-searches embedded_assets by path, decompresses the match to its
 * recorded size and names its type by extension. Every answer, including errors, carries the
 * Content-Security-Policy and nosniff headers.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvia::shell {

std::span<const EmbeddedAsset> embedded_assets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The extension counts only when the last dot comes after the last slash: "/a.b/file" gets the
  // octet-stream default, while "/x/app.JS" gets text/javascript.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (extension.size() == ext.size() &&
          std::equal(ext.begin(), ext.end(), extension.begin(), [](char a, char b) {
            // Only the path's letters are lowered, so the table's extensions must stay lowercase.
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  // The buffer is the recorded uncompressed size; an empty asset returns at once without calling
  // the decoder.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  if (asset.size == 0) return out;
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The output must fill the buffer exactly; a stream that decodes shorter than recorded counts as
  // damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

SchemeResponse serve_asset(std::string_view path) {
  SchemeResponse response;
  response.headers.emplace("Content-Security-Policy", std::string(kContentSecurityPolicy));
  response.headers.emplace("X-Content-Type-Options", "nosniff");
  if (path.empty() || path == "/") path = "/index.html";
  const auto assets = embedded_assets();
  // lower_bound needs embedded_assets sorted by path in ascending order. The equality check that
  // follows rejects the nearest path that is not the one asked for.
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "risorsa non trovata";
    response.headers.emplace("Content-Type", response.content_type);
    return response;
  }
  auto body = decompress(*it);
  // WebKit reads the type from the headers once any are given, so it is sent there too.
  if (!body) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "risorsa danneggiata";
    response.headers.emplace("Content-Type", response.content_type);
    return response;
  }
  response.content_type = std::string(content_type_for(path));
  response.body = std::move(*body);
  response.headers.emplace("Content-Type", response.content_type);
  return response;
}

}  // namespace corvia::shell
