// The generated fixtures (tests/fixtures/spreadsheets/generate.js): the same workbook written by
// SheetJS in every format, read to page text and checked exactly.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "documents/extract.hpp"
#include "documents/spreadsheet.hpp"
#include "documents/spreadsheet/workbook.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvia::documents::DocumentError;
using corvia::documents::ExtractedPage;
using corvia::documents::extract;
using corvia::documents::extract_spreadsheet;
using corvia::testing::read_file;
using corvia::testing::TempDir;

namespace {

fs::path fixture(const std::string& name) {
  return fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets" / name;
}

std::vector<std::string> page_texts(const std::string& name) {
  const std::string bytes = read_file(fixture(name));
  const auto pages = extract_spreadsheet(bytes);
  EXPECT_TRUE(pages.has_value()) << name << ": " << (pages ? "" : pages.error().message());
  std::vector<std::string> texts;
  if (!pages) return texts;
  for (const auto& page : *pages) {
    EXPECT_FALSE(page.page.has_value()) << name;
    texts.push_back(page.text);
  }
  return texts;
}

// Columns B to H; G is empty in every row, row 6 holds only spaces and row 8 nothing.
const std::string vendite_heading = "# Foglio: Vendite\n";
const std::string vendite_top =
    "Prodotto | Quantità | Prezzo | Disponibile | Data |  | Note\n"
    "Mela | 3 | 0.1 | true | 45306 |  | prima riga\nseconda riga\n"
    "Pera | -42 | 1234.5 | false | 45306.5 |  | 日本語のテキスト\n"
    "Grande | 1000000000000000000000 | 0.00000025 |  |  |  | Ελληνικά και русский\n";
const std::string vendite_formulas = "Formule | 6 | ab | true | #DIV/0! |  | #N/A\n";
const std::string vendite_last = "Mela | 3 |  |  |  |  | fine";
const std::string errori = "# Foglio: Errori\n#NULL! | #DIV/0! | #VALUE! | #REF! | #NAME? | #NUM! | #N/A";

TEST(SpreadsheetFixtures, EveryBinaryAndXmlFormatGivesTheSamePages) {
  const std::vector<std::string> expected = {vendite_heading + vendite_top + vendite_formulas + vendite_last, errori};
  for (const char* name : {"misto.xlsx", "misto.xlsm", "misto-inline.xlsx", "misto.xlsb", "misto.xls"}) {
    EXPECT_EQ(page_texts(name), expected) << name;
  }
}

// ods keeps dates as ISO text, which the page shows as stored; SheetJS writes no error cells to
// ods, so the errors are missing there and the sheet «Errori» has no page.
TEST(SpreadsheetFixtures, OdsShowsDatesAsTheirTextAndHasNoErrorCells) {
  const std::string ods_top =
      "Prodotto | Quantità | Prezzo | Disponibile | Data |  | Note\n"
      "Mela | 3 | 0.1 | true | 2024-01-15T00:00:00.000Z |  | prima riga\nseconda riga\n"
      "Pera | -42 | 1234.5 | false | 2024-01-15T12:00:00.000Z |  | 日本語のテキスト\n"
      "Grande | 1000000000000000000000 | 0.00000025 |  |  |  | Ελληνικά και русский\n";
  const std::vector<std::string> expected = {
      vendite_heading + ods_top + "Formule | 6 | ab | true |  |  | \n" + vendite_last};
  EXPECT_EQ(page_texts("misto.ods"), expected);
}

TEST(SpreadsheetFixtures, SheetNamesInWorkbookOrderAndTypedCells) {
  using namespace corvia::spreadsheet;
  for (const char* name : {"misto.xlsx", "misto.xlsb", "misto.xls", "misto.ods"}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(fixture(name));
    auto workbook = Workbook::open(bytes);
    ASSERT_TRUE(workbook.has_value()) << workbook.error();
    EXPECT_EQ(workbook->sheet_names(), (std::vector<std::string>{"Vendite", "Vuoto", "Errori"}));
    const auto range = workbook->used_range(0);
    ASSERT_TRUE(range.has_value()) << range.error().message;
    EXPECT_EQ(range->first_row, 1u);     // row 2
    EXPECT_EQ(range->first_column, 1u);  // column B
    EXPECT_EQ(range->columns, 7u);       // B … H
    ASSERT_EQ(range->rows.size(), 7u);   // rows 2-7 and 9: row 8 holds nothing
    const auto& mela = range->rows[1].cells;
    EXPECT_EQ(mela[0].type, CellType::Text);
    EXPECT_EQ(mela[0].text, "Mela");
    EXPECT_EQ(mela[2].type, CellType::Number);
    EXPECT_EQ(mela[2].number, 0.1);
    EXPECT_EQ(mela[3].type, CellType::Boolean);
    EXPECT_TRUE(mela[3].boolean);
    EXPECT_EQ(mela[5].type, CellType::Empty);
    // The date: a serial number shown by a date format, or in ods its ISO text.
    if (std::string_view(name).ends_with(".ods")) {
      EXPECT_EQ(mela[4].type, CellType::DateText);
      EXPECT_EQ(mela[4].text, "2024-01-15T00:00:00.000Z");
    } else {
      EXPECT_EQ(mela[4].type, CellType::DateSerial);
      EXPECT_EQ(mela[4].number, 45306);
      EXPECT_EQ(range->rows[2].cells[4].number, 45306.5);
    }
    // SheetJS stores 3 as an RK integer in xlsb only (a NUMBER record in xls).
    EXPECT_EQ(range->rows[1].cells[1].type,
              std::string_view(name).ends_with(".xlsb") ? CellType::Integer : CellType::Number);
    const auto empty = workbook->used_range(1);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->columns, 0u);
    EXPECT_TRUE(empty->rows.empty());
  }
}

TEST(SpreadsheetFixtures, AWorkbookOfEmptySheetsHasNoText) {
  TempDir dir;
  for (const char* name : {"vuoto.xlsx", "vuoto.xls", "vuoto.xlsb", "vuoto.ods"}) {
    const std::string bytes = read_file(fixture(name));
    const auto pages = extract_spreadsheet(bytes);
    ASSERT_TRUE(pages.has_value()) << name << ": " << pages.error().message();
    EXPECT_TRUE(pages->empty()) << name;
    const auto document = extract(dir.write(name, bytes));
    ASSERT_FALSE(document.has_value()) << name;
    EXPECT_EQ(document.error().message(), "il documento non contiene testo estraibile");
  }
}

// The extension chooses the spreadsheet reader, the bytes choose the format.
TEST(SpreadsheetFixtures, TheContentDecidesTheFormatNotTheName) {
  TempDir dir;
  const auto renamed = extract(dir.write("in-realta-biff.xlsx", read_file(fixture("misto.xls"))));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->kind, "xlsx");
  ASSERT_EQ(renamed->pages.size(), 2u);
  EXPECT_EQ(renamed->pages[1].text, errori);

  const auto ods_as_xls = extract(dir.write("foglio.xls", read_file(fixture("misto.ods"))));
  ASSERT_TRUE(ods_as_xls.has_value()) << ods_as_xls.error().message();
  EXPECT_EQ(ods_as_xls->pages.size(), 1u);

  const auto csv = extract(dir.write("dati.xls", "nome,valore\nmela,3\n"));
  ASSERT_FALSE(csv.has_value());
  EXPECT_EQ(csv.error().message(), "lettura del foglio di calcolo non riuscita: Cannot detect file format");
}

TEST(SpreadsheetFixtures, AStopRequestEndsTheReading) {
  const std::string bytes = read_file(fixture("misto.xlsx"));
  std::stop_source source;
  source.request_stop();
  const auto pages = extract_spreadsheet(bytes, source.get_token());
  ASSERT_FALSE(pages.has_value());
  EXPECT_EQ(pages.error(), DocumentError::stopped());
}

// A stop asked while a sheet is being read ends it at the next row, in every reader.
TEST(SpreadsheetFixtures, AStopDuringASheetEndsItAtTheNextRow) {
  using namespace corvia::spreadsheet;
  struct StopAtFirstCell final : CellSink {
    std::stop_source* source;
    int cells = 0;
    bool cell(std::uint32_t, std::uint32_t, const Cell&) override {
      ++cells;
      source->request_stop();
      return true;
    }
  };
  for (const char* name : {"misto.xlsx", "misto.xlsb", "misto.xls", "misto.ods"}) {
    const std::string bytes = read_file(fixture(name));
    auto workbook = Workbook::open(bytes);
    ASSERT_TRUE(workbook.has_value()) << name;
    std::stop_source source;
    StopAtFirstCell sink;
    sink.source = &source;
    const auto read = workbook->read_cells(0, sink, source.get_token());
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().kind, ReadError::Kind::Stopped) << name;
    EXPECT_LE(sink.cells, 7) << name << ": more than the first row was read";
  }
}

}  // namespace
