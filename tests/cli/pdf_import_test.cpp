// PDFs through the import command of the real program, with the real OCR helper beside it.
// The program is copied into a folder of its own next to a wrapper that records each start
// of the helper and then runs the real one, so a test can tell when the helper ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "documents/extract.hpp"
#include "support/error_rate.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";
const fs::path kRealFixtures = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "pdf-real";

double error_rate(const std::string& got, const std::string& expected) {
  return character_error_rate(documents::normalize(got), documents::normalize(expected));
}

class PdfImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path real_helper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
    ASSERT_TRUE(fs::exists(real_helper)) << real_helper;
    fs::create_directories(app());
    fs::copy_file(fs::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai", app() / "corvia-wiki-ai");
    const fs::path helper = dir_.write("app/corvia-ocr", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log().string() +
                                                             "'\nexec '" + real_helper.string() + "' \"$@\"\n");
    fs::permissions(helper, fs::perms::owner_all);
    fs::create_directories(dir_ / "archivio");
    auto created = run({"invoke", "create_wiki",
                        Json{{"name", "Scansioni"}, {"language", "Italiano"}, {"rootPath", (dir_ / "archivio").string()}}
                            .dump()});
    ASSERT_EQ(created.exit_code, 0) << created.standard_error;
    root_ = Json::parse(created.standard_output)["rootPath"].get<std::string>();
  }

  fs::path app() const { return dir_ / "app"; }
  fs::path log() const { return dir_ / "avvii-helper.log"; }

  system::ProcessResult run(const std::vector<std::string>& arguments) {
    system::ProcessOptions options;
    options.extra_environment = {"XDG_DATA_HOME=" + (dir_ / "dati").string()};
    auto result = system::run_process((app() / "corvia-wiki-ai").string(), arguments, options);
    EXPECT_TRUE(result.has_value());
    return result.value_or(system::ProcessResult{});
  }

  Json import(const fs::path& folder) {
    auto r = run({"invoke", "import_documents", Json{{"wikiId", 1}, {"paths", {folder.string()}}}.dump()});
    EXPECT_EQ(r.signal, 0) << "the program was brought down: " << r.standard_error;
    EXPECT_EQ(r.exit_code, 0) << r.standard_error;
    return Json::parse(r.standard_output.empty() ? "{}" : r.standard_output);
  }

  // The helper's starts so far, one line per PDF path.
  std::vector<std::string> helper_starts() const {
    std::vector<std::string> lines;
    std::string all = fs::exists(log()) ? read_file(log()) : "";
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(all.substr(start, end - start));
    }
    return lines;
  }

  // Page number → the text of that page's passages, for one document.
  std::map<std::int64_t, std::string> pages_of(const std::string& name) {
    std::map<std::int64_t, std::string> pages;
    auto db = database::Connection::open(root_ / "wiki.sqlite3");
    EXPECT_TRUE(db.has_value());
    auto statement = db->prepare(
        "SELECT coalesce(c.page, 0), c.content FROM chunks c JOIN documents d ON d.id = c.document_id "
        "WHERE d.name = ?1 ORDER BY c.id");
    EXPECT_TRUE(statement.has_value());
    statement->bind(1, std::string_view(name));
    while (statement->step().value_or(false)) pages[statement->column_int64(0)] += statement->column_text(1) + " ";
    return pages;
  }

  std::int64_t document_id(const std::string& name) {
    auto db = database::Connection::open(root_ / "wiki.sqlite3");
    auto statement = db->prepare("SELECT id FROM documents WHERE name = ?1");
    statement->bind(1, std::string_view(name));
    return statement->step().value_or(false) ? statement->column_int64(0) : -1;
  }

  TempDir dir_;
  fs::path root_;
};

std::map<std::string, Json> items_by_name(const Json& result) {
  std::map<std::string, Json> items;
  for (const auto& item : result.at("items")) items[item.at("name").get<std::string>()] = item;
  return items;
}

TEST_F(PdfImportTest, ScansAndTextPdfsImportAndAReimportStartsNoHelper) {
  const fs::path docs = dir_.mkdir("documenti");
  for (const char* name : {"scan-italian.pdf", "text-pages.pdf", "text-blank-middle.pdf"}) fs::copy_file(kFixtures / name, docs / name);
  for (const char* name : {"c02-22.pdf", "multipage.pdf"}) fs::copy_file(kRealFixtures / name, docs / name);

  const Json first = import(docs);
  ASSERT_TRUE(first.contains("items")) << first.dump();
  EXPECT_EQ(first["imported"], 5) << first.dump(2);
  auto items = items_by_name(first);
  for (const char* scan : {"scan-italian.pdf", "c02-22.pdf", "multipage.pdf"}) {
    const auto message = items[scan]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Indicizzato con OCR \xC2\xB7 ") && message.ends_with(" passaggi")) << scan << ": "
                                                                                                       << message;
  }
  // Text layers on every page: no recognition at all. A blank page among text pages is looked
  // at by OCR (nothing is found), so that document counts as read with OCR.
  EXPECT_TRUE(items["text-pages.pdf"]["message"].get<std::string>().starts_with("Indicizzato correttamente \xC2\xB7 "))
      << items["text-pages.pdf"].dump();
  EXPECT_TRUE(items["text-blank-middle.pdf"]["message"].get<std::string>().starts_with("Indicizzato con OCR \xC2\xB7 "))
      << items["text-blank-middle.pdf"].dump();
  EXPECT_EQ(helper_starts().size(), 5u);

  // Page numbers reach the passages: the blank page 2 leaves a gap, every scanned page is there
  // and reads like the text that was drawn on it.
  std::set<std::int64_t> text_page_numbers;
  for (const auto& [page, _] : pages_of("text-blank-middle.pdf")) text_page_numbers.insert(page);
  EXPECT_EQ(text_page_numbers, (std::set<std::int64_t>{1, 3}));
  const auto scan_pages = pages_of("scan-italian.pdf");
  ASSERT_EQ(scan_pages.size(), 3u);
  for (std::int64_t page = 1; page <= 3; ++page) {
    ASSERT_TRUE(scan_pages.contains(page)) << page;
    EXPECT_LT(error_rate(scan_pages.at(page), read_file(kFixtures / ("scan-italian-" + std::to_string(page) + ".txt"))),
              0.05)
        << "page " << page << ": " << scan_pages.at(page);
  }

  // The same folder again: every PDF is skipped on its hash, and the helper never starts.
  const Json second = import(docs);
  EXPECT_EQ(second["skipped"], 5) << second.dump(2);
  EXPECT_EQ(second["imported"], 0);
  for (const auto& item : second["items"]) EXPECT_EQ(item["message"], "Gi\xC3\xA0 presente e invariato");
  EXPECT_EQ(helper_starts().size(), 5u) << "the helper ran for an unchanged file";

  // A missing note is written again, which needs the passages: only that file is read.
  const auto scan_note = database::source_note_path(root_, document_id("scan-italian.pdf"));
  const std::string note = read_file(scan_note);
  fs::remove(scan_note);
  const Json third = import(docs);
  EXPECT_EQ(third["skipped"], 5) << third.dump(2);
  EXPECT_EQ(read_file(scan_note), note);
  ASSERT_EQ(helper_starts().size(), 6u);
  EXPECT_EQ(fs::path(helper_starts().back()).filename(), "scan-italian.pdf");

  // A changed file (bytes appended after the end of the PDF) is read and stored again.
  {
    std::ofstream out(docs / "text-blank-middle.pdf", std::ios::app | std::ios::binary);
    out << "% aggiunto\n";
  }
  const Json fourth = import(docs);
  EXPECT_EQ(fourth["imported"], 1) << fourth.dump(2);
  EXPECT_EQ(fourth["skipped"], 4);
  EXPECT_EQ(helper_starts().size(), 7u);
}

TEST_F(PdfImportTest, BrokenPdfsFailWithTheirMessageAndTheImportGoesOn) {
  const fs::path docs = dir_.mkdir("documenti");
  fs::copy_file(kRealFixtures / "invalid.pdf", docs / "1-invalid.pdf");
  const std::string whole = read_file(kFixtures / "text-blank-middle.pdf");
  dir_.write("documenti/2-troncato.pdf", whole.substr(0, whole.size() / 2));
  dir_.write("documenti/3-testo.pdf", read_file(kFixtures / "not-a-pdf.pdf"));
  dir_.write("documenti/4-nota.txt", "Una nota che si importa comunque.");

  const Json result = import(docs);
  ASSERT_TRUE(result.contains("items")) << result.dump();
  auto items = items_by_name(result);
  EXPECT_EQ(items["1-invalid.pdf"]["message"], "estrazione PDF non riuscita: PDF non leggibile");
  EXPECT_EQ(items["3-testo.pdf"]["message"], "estrazione PDF non riuscita: PDF non leggibile");
  // A truncated PDF may still give its first pages or fail, but never takes the program down.
  EXPECT_NE(items["2-troncato.pdf"]["status"], nullptr);
  EXPECT_EQ(items["4-nota.txt"]["status"], "imported");
  EXPECT_EQ(result["failed"][0], (docs / "1-invalid.pdf").string() + ": estrazione PDF non riuscita: PDF non leggibile");
}

}  // namespace
}  // namespace corvia::testing
