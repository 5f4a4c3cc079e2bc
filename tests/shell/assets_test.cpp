// The embedded page: every file the build put in, served with its type and the policy.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "shell/assets.hpp"

namespace corvia::shell {
namespace {

// Walks every embedded asset once: neighbouring paths must be strictly increasing, and each brotli
// body must inflate to exactly the size recorded beside it.
TEST(EmbeddedAssets, HoldThePageSortedAndDecompressToTheirSize) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  std::set<std::string_view> paths;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // A strict less-than rejects a repeated path as well as an out-of-order one, so the table is
    // sorted and holds each name at most once.
    if (i > 0) EXPECT_LT(assets[i - 1].path, assets[i].path);
    const auto body = decompress(assets[i]);
    // Stops on the first body that fails to inflate and names its path, so the size check below
    // never reads an empty result.
    ASSERT_TRUE(body) << assets[i].path;
    EXPECT_EQ(body->size(), assets[i].size);
    paths.insert(assets[i].path);
  }
  // The set is kept only for this check: the root page must be embedded, since serve_asset("/") is
  // expected to answer with it.
  EXPECT_TRUE(paths.contains("/index.html"));
}

TEST(EmbeddedAssets, EveryFileThePageNamesIsEmbedded) {
  // Reads the page through serve_asset rather than the raw table, so the lookup itself is
  // exercised.
  const auto index = serve_asset("/index.html");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<div id=\"app\">"), std::string::npos);
  // Captures every src or href value that starts with a slash; relative references and external
  // URLs do not match and go unchecked.
  const std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
  int found = 0;
  for (auto it = std::sregex_iterator(index.body.begin(), index.body.end(), reference); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the path without its quotes; for example, src="/assets/index-Ab12.js" yields
    // /assets/index-Ab12.js.
    const std::string path = (*it)[1];
    EXPECT_EQ(serve_asset(path).status, 200) << path;
    ++found;
  }
  // Without this lower bound, a page with no matching reference would pass after zero iterations.
  EXPECT_GE(found, 2);  // the script bundle and the stylesheet
}

// Each embedded file plus names that must miss (empty, a bare directory, a parent step, a trailing
// slash) has to carry the same policy and nosniff headers, on hits and 404s alike.
TEST(ServeAsset, EveryResponseCarriesThePolicyAndItsType) {
  std::vector<std::string> paths;
  for (const auto& asset : embedded_assets()) paths.emplace_back(asset.path);
  paths.insert(paths.end(), {"/", "", "/missing.html", "/assets/", "/../index.html", "/index.html/"});
  for (const auto& path : paths) {
    const SchemeResponse r = serve_asset(path);
    ASSERT_TRUE(r.headers.contains("Content-Security-Policy")) << path;
    EXPECT_EQ(r.headers.at("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
              "connect-src 'none'; font-src 'self' data:");
    // The Content-Type header must mirror the content_type field on every path, 404s included.
    EXPECT_EQ(r.headers.at("Content-Type"), r.content_type) << path;
    EXPECT_EQ(r.headers.at("X-Content-Type-Options"), "nosniff");
  }
  // "/" answers with the index page and its HTML type rather than a miss.
  EXPECT_EQ(serve_asset("/").body, serve_asset("/index.html").body);
  EXPECT_EQ(serve_asset("/").content_type, "text/html");
  const auto missing = serve_asset("/missing.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "text/plain");
  EXPECT_EQ(serve_asset("/../index.html").status, 404);  // no path walking: names match exactly
}

TEST(ContentType, ByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Ab12.js", "text/javascript"},
      {"/assets/index-Ab12.css", "text/css"},
      {"/assets/poppins-400-BwTUGeWf.woff2", "font/woff2"},
      {"/assets/logo.webp", "image/webp"},
      {"/assets/logo.PNG", "image/png"},
      {"/assets/icon.svg", "image/svg+xml"},
      {"/assets/data.json", "application/json"},
      {"/assets.d/file", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/a.exe", "application/octet-stream"},
  };
  // Matching ignores case, so logo.PNG gives image/png; a dot only in a directory name
  // (/assets.d/file), no extension, or an unknown one all give application/octet-stream.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Decompress, RefusesDamagedData) {
  const auto assets = embedded_assets();
  const EmbeddedAsset& index = *std::find_if(assets.begin(), assets.end(),
                                             [](const EmbeddedAsset& a) { return a.path == "/index.html"; });
  std::vector<unsigned char> damaged(index.brotli.begin(), index.brotli.end());
  damaged.resize(damaged.size() / 2);  // cut short
  // Halving the compressed stream leaves it unfinished, so decompress must report failure rather
  // than return part of the body.
  EXPECT_FALSE(decompress(EmbeddedAsset{"/index.html", damaged, index.size}));
  EXPECT_FALSE(decompress(EmbeddedAsset{"/index.html", index.brotli, index.size + 1}));  // wrong size on record
  const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // Bytes that do not form a valid stream, with an arbitrary recorded size, must also give an
  // empty result.
  EXPECT_FALSE(decompress(EmbeddedAsset{"/x", garbage, 100}));
}

}  // namespace
}  // namespace corvia::shell
