// A folder holding one document of each kind these readers take, with a damaged, a protected
// and a bomb among them, imported into a real wiki: the good ones stored with their sections and
// pages, the others failing with their Italian message while the import goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "database/sqlite.hpp"
#include "documents/discovery.hpp"
#include "documents/extract.hpp"
#include "fixtures.hpp"
#include "import/import.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"

namespace {

using corvia::legacy_tests::fixture;
using corvia::legacy_tests::fixture_path;

class LegacyImport : public corvia::testing::WikiFixture {};

TEST_F(LegacyImport, StoresSectionsAndPagesAndReportsTheFilesItCannotRead) {
  const auto folder = dir_ / "documenti";
  std::filesystem::create_directories(folder);
  for (const char* name : {"contratto.rtf", "contratto.doc", "contratto-protetto.doc", "semplice.eml", "posta.mbox",
                           "bomba.eml"}) {
    std::filesystem::copy_file(fixture_path(name), folder / name);
  }
  corvia::testing::write_file(folder / "rovinato.doc", fixture("contratto.doc").substr(0, 3000));
  corvia::testing::write_file(folder / "vuoto.rtf", R"({\rtf1{\pict 0102}})");

  const auto result = corvia::importer::import_documents_with_progress(
      registry(), id_, {folder}, [](std::uint64_t, std::uint64_t, const std::filesystem::path&) {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::map<std::string, std::string> failures;
  std::set<std::string> imported;
  for (const auto& item : result->items) {
    const std::string name = std::filesystem::path(item.name).filename().string();
    if (item.status == "failed") failures[name] = item.message;
    if (item.status == "imported") imported.insert(name);
  }
  EXPECT_EQ(imported, (std::set<std::string>{"contratto.rtf", "contratto.doc", "semplice.eml", "posta.mbox"}));
  const std::map<std::string, std::string> expected_failures = {
      {"contratto-protetto.doc", "documento protetto da password: non può essere letto"},
      {"bomba.eml", "documento non leggibile: parti annidate oltre 32 livelli (possibile bomba MIME)"},
      {"rovinato.doc",
       "documento non leggibile: il contenitore OLE2 è danneggiato o il file non è un documento Word 97-2003"},
      {"vuoto.rtf", "il documento non contiene testo estraibile"},
  };
  EXPECT_EQ(failures, expected_failures);

  // Passages keep the heading they fall under; a mailbox's messages keep their page.
  auto db = corvia::database::Connection::open(root_ / "wiki.sqlite3");
  ASSERT_TRUE(db.has_value());
  auto rows = db->prepare(
      "SELECT d.name, coalesce(c.page, 0), coalesce(c.section, ''), c.content FROM chunks c "
      "JOIN documents d ON d.id = c.document_id ORDER BY c.id");
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::set<std::string>> sections;
  std::map<std::string, std::set<std::int64_t>> pages;
  while (rows->step().value_or(false)) {
    const std::string name = rows->column_text(0);
    pages[name].insert(rows->column_int64(1));
    sections[name].insert(rows->column_text(2));
  }
  for (const char* name : {"contratto.rtf", "contratto.doc"}) {
    EXPECT_TRUE(sections[name].contains("Contratto di locazione")) << name;
    EXPECT_EQ(pages[name], std::set<std::int64_t>{0}) << name;
  }
  EXPECT_EQ(pages["posta.mbox"], (std::set<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(sections["posta.mbox"].contains("Secondo messaggio"));
  EXPECT_EQ(sections["semplice.eml"], std::set<std::string>{"Riunione di condominio: è confermata"});
}

TEST(LegacyKinds, AreTakenByDiscoveryAndDispatchedByExtract) {
  for (const char* kind : {"doc", "dot", "rtf", "eml", "mbox"}) {
    EXPECT_TRUE(corvia::documents::is_supported_kind(kind)) << kind;
  }
  const auto document = corvia::documents::extract(fixture_path("contratto.rtf"));
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->kind, "rtf");
  EXPECT_EQ(document->pages.front().section, "Contratto di locazione");
}

}  // namespace
