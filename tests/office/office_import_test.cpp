// An import of a folder holding office documents among others: what is stored of them (their
// passages' sections and pages, the source notes) and how a protected or damaged one fails
// while the import goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "database/sqlite.hpp"
#include "import/import.hpp"
#include "support/wiki_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path fixture(const std::string& name) {
  return fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "office" / name;
}

// Takes the temporary folders, the registry and the wiki id from WikiFixture.
class OfficeImport : public corvia::testing::WikiFixture {};

TEST_F(OfficeImport, StoresSectionsAndSlidesAndGoesOnPastBrokenFiles) {
  const fs::path folder = dir_ / "ufficio";
  fs::create_directories(folder);
  for (const char* name : {"lettera.docx", "presentazione.odp", "lettera-protetta.docx"}) {
    fs::copy_file(fixture(name), folder / name);
  }
  // Keeping only the first third of a valid ODT leaves a cut-off archive, so the import must
  // report it as unreadable and carry on with the other files.
  const std::string letter = read_file(fixture("lettera.odt"));
  std::ofstream(folder / "troncato.odt", std::ios::binary) << letter.substr(0, letter.size() / 3);
  std::ofstream(folder / "nota.txt") << "Una nota qualunque.";

  auto result = corvia::importer::import_documents_with_progress(registry(), id_, {folder}, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Three are imported: the docx, the odp and the text note. The protected docx and the truncated
  // odt fail.
  EXPECT_EQ(result->imported, 3u);
  std::map<std::string, std::string> messages;
  for (const auto& item : result->items) {
    // Only failed items are kept, keyed by name, so a file that did not fail reads as an empty
    // message through operator[].
    if (item.status == "failed") messages[item.name] = item.message;
  }
  EXPECT_EQ(messages["lettera-protetta.docx"], "documento protetto da password: non può essere letto");
  EXPECT_TRUE(messages["troncato.odt"].starts_with("documento non leggibile: ")) << messages["troncato.odt"];

  auto db = corvia::database::Connection::open(root_ / "wiki.sqlite3");
  ASSERT_TRUE(db.has_value());
  // Only docx and odp rows are selected, ordered by chunk id so each document's passages come in
  // the order they were stored.
  auto statement = db->prepare(
      "SELECT d.id, d.name, c.page, c.section, c.content FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.kind IN ('docx', 'odp') ORDER BY c.id");
  ASSERT_TRUE(statement.has_value());
  std::map<std::string, std::int64_t> ids;
  std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::string>, std::string>> rows;
  while (statement->step().value_or(false)) {
    // Every row of one document carries the same id, so overwriting the entry on each row leaves
    // it correct.
    ids[statement->column_text(1)] = statement->column_int64(0);
    rows.emplace_back(statement->column_text(1), statement->column_optional_int64(2),
                      statement->column_optional_text(3), statement->column_text(4));
  }
  bool table_found = false, notes_found = false;
  for (const auto& [name, page, section, content] : rows) {
    if (name == "lettera.docx" && content.find("Canone mensile") != std::string::npos) {
      table_found = true;
      // A Word document has no pages, so page stays null while section is the heading above the
      // table.
      EXPECT_EQ(section, "Canone e pagamenti");
      EXPECT_EQ(page, std::nullopt);
    }
    if (name == "presentazione.odp" && content.find("Ricordare il fornitore di Perugia.") != std::string::npos) {
      notes_found = true;
      // The speaker note belongs to the second slide: it is stored as page 2, with the slide's
      // title as its section.
      EXPECT_EQ(section, "Risultati del trimestre");
      EXPECT_EQ(page, 2);
    }
  }
  EXPECT_TRUE(table_found);
  EXPECT_TRUE(notes_found);

  // The source notes show the headings as headings and the slides as pages.
  const std::string letter_note = read_file(root_ / "sources" / ("source-" + std::to_string(ids["lettera.docx"]) + ".md"));
  EXPECT_NE(letter_note.find("\n### Canone e pagamenti\n"), std::string::npos) << letter_note;
  const std::string slides_note = read_file(root_ / "sources" / ("source-" + std::to_string(ids["presentazione.odp"]) + ".md"));
  EXPECT_NE(slides_note.find("\n## Pagina 2\n\nRisultati del trimestre\n"), std::string::npos) << slides_note;
}

}  // namespace
