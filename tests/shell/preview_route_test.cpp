// The preview's images on the application's scheme: addresses made of ids only, a PNG for a
// page of a wiki's PDF, and the same bare 404 for everything else.
#include <gtest/gtest.h>

#include <filesystem>

#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "import/import.hpp"
#include "preview/png.hpp"
#include "shell/preview_route.hpp"
#include "support/temp_dir.hpp"

namespace corvia::shell {
namespace {

namespace fs = std::filesystem;

TEST(PreviewRoute, AddressesAreIdsOnly) {
  struct Case {
    const char* uri;
    std::optional<PreviewRequest> expected;
  };
  // The refused shapes include signed ids, a wrong or missing extension, an extra, empty or dot
  // segment, a percent-encoded slash, a 19-digit id, another host and another scheme.
  const std::vector<Case> cases = {
      {"corvia://app/preview/1/2/3.png", PreviewRequest{1, 2, 3, 2.0}},
      {"corvia://app/preview/1/2/3.png?scale=3.5", PreviewRequest{1, 2, 3, 3.5}},
      {"corvia://app/preview/1/2/3.png?x=1&scale=0.75", PreviewRequest{1, 2, 3, 0.75}},
      {"corvia://app/preview/1/2/3.png?scale=40", PreviewRequest{1, 2, 3, 4.0}},
      {"corvia://app/preview/1/2/3.png?scale=0.01", PreviewRequest{1, 2, 3, 0.5}},
      {"corvia://app/preview/1/2/3.png?scale=nan", std::nullopt},
      {"corvia://app/preview/1/2/3.png?scale=2x", std::nullopt},
      {"corvia://app/preview/1/2/3.png?scale=", std::nullopt},
      {"corvia://app/preview/1/2/3", std::nullopt},
      {"corvia://app/preview/1/2/3.jpg", std::nullopt},
      {"corvia://app/preview/1/2/-3.png", std::nullopt},
      {"corvia://app/preview/1/2/+3.png", std::nullopt},
      {"corvia://app/preview/1/../3.png", std::nullopt},
      {"corvia://app/preview/1/%2Fetc%2Fpasswd/3.png", std::nullopt},
      {"corvia://app/preview//etc/passwd.png", std::nullopt},
      {"corvia://app/preview/1/2/3/4.png", std::nullopt},
      {"corvia://app/preview/1234567890123456789/2/3.png", std::nullopt},
      {"corvia://other/preview/1/2/3.png", std::nullopt},
      {"file:///preview/1/2/3.png", std::nullopt},
  };
  // The whole optional is compared, so the scale must match exactly; for example, 0.75 is found
  // even after another query parameter.
  for (const auto& c : cases) EXPECT_EQ(parse_preview_uri(c.uri), c.expected) << c.uri;
  // is_preview_uri accepts an address that parse_preview_uri would refuse, so it only picks the
  // handler and does not validate the address.
  EXPECT_TRUE(is_preview_uri("corvia://app/preview/x"));
  EXPECT_FALSE(is_preview_uri("corvia://app/index.html"));
}

// Builds a registry with one wiki and imports a rotated PDF and a Markdown note into it; their ids
// are then read from the wiki's own database to form addresses.
TEST(PreviewRoute, DrawsAWikiPdfPageAndAnswersEverythingElseWithTheSame404) {
  testing::TempDir dir;
  const fs::path registry = dir / "registry.sqlite3";
  ASSERT_TRUE(database::initialize_registry(registry));
  fs::create_directories(dir / "archivio");
  auto wiki = database::create_wiki(registry, "Alfa", "Italiano", dir / "archivio");
  ASSERT_TRUE(wiki.has_value());
  const fs::path docs = dir.mkdir("documenti");
  fs::copy_file(fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "rotated.pdf", docs / "ruotato.pdf");
  testing::write_file(docs / "nota.md", "# Nota\n\nUn testo che non è un PDF.\n");
  auto imported = importer::import_documents_with_progress(registry, wiki->id, {docs}, {});
  ASSERT_TRUE(imported.has_value());
  ASSERT_EQ(imported->imported, 2u);
  auto db = database::Connection::open(fs::path(wiki->root_path) / "wiki.sqlite3");
  // Maps an imported file's name to its row id in the wiki's documents table.
  auto id_of = [&](std::string_view name) {
    auto s = db->prepare("SELECT id FROM documents WHERE name=?1");
    s->bind(1, name);
    EXPECT_TRUE(*s->step());
    return s->column_int64(0);
  };
  const auto pdf = id_of("ruotato.pdf");
  const auto note = id_of("nota.md");
  const std::string base = "corvia://app/preview/" + std::to_string(wiki->id) + "/";

  // Page numbers start at 1; the answer must be a PNG marked no-store and carry the same policy as
  // the embedded assets.
  const SchemeResponse page = serve_preview(registry, base + std::to_string(pdf) + "/1.png?scale=0.5");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "image/png");
  EXPECT_EQ(page.headers.at("Content-Type"), "image/png");
  EXPECT_EQ(page.headers.at("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.at("Content-Security-Policy"), std::string(kContentSecurityPolicy));
  auto image = preview::decode_png(page.body);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 421);  // 842 × 0.5: the page is turned
  EXPECT_EQ(image->height, 298);  // 595 × 0.5, rounded

  // A path that no embedded asset has gives the reference 404; every refused preview must match
  // its body and headers exactly, so a refusal looks the same whichever check failed.
  const SchemeResponse missing = serve_asset("/\x01");
  // Refused cases: a page past the end, page 0, a document that is not a PDF, an unknown document,
  // a real document under a wrong wiki id, a bad scale, and a parent-step path.
  for (const std::string& uri :
       {base + std::to_string(pdf) + "/2.png", base + std::to_string(pdf) + "/0.png",
        base + std::to_string(note) + "/1.png", base + "999/1.png",
        "corvia://app/preview/" + std::to_string(wiki->id + 7) + "/" + std::to_string(pdf) + "/1.png",
        base + std::to_string(pdf) + "/1.png?scale=abc", std::string("corvia://app/preview/../../etc/passwd")}) {
    const SchemeResponse refused = serve_preview(registry, uri);
    EXPECT_EQ(refused.status, 404) << uri;
    EXPECT_EQ(refused.body, missing.body) << uri;
    EXPECT_EQ(refused.headers, missing.headers) << uri;
  }
}

}  // namespace
}  // namespace corvia::shell
