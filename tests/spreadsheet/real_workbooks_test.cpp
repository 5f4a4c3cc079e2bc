// Workbooks written by real office programs (tests/fixtures/spreadsheets/real, from the SheetJS
// test files): each reads, and one workbook saved in several formats gives the same pages,
// except where a format stores a value differently.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/spreadsheet/pages.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvia::spreadsheet::workbook_pages;
using corvia::testing::read_file;

namespace {

const fs::path real_folder = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets" / "real";

// All pages joined, one line per element.
std::vector<std::string> lines_of(const std::string& name) {
  const std::string bytes = read_file(real_folder / name);
  const auto pages = workbook_pages(bytes);
  EXPECT_TRUE(pages.has_value()) << name << ": " << (pages ? "" : pages.error().message);
  std::vector<std::string> lines;
  if (!pages) return lines;
  for (const auto& page : *pages) {
    std::size_t start = 0;
    while (true) {
      const auto end = page.find('\n', start);
      lines.push_back(page.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return lines;
}

std::string joined(const std::string& name) {
  const auto pages = workbook_pages(read_file(real_folder / name));
  EXPECT_TRUE(pages.has_value()) << name;
  std::string out;
  if (pages) {
    for (const auto& page : *pages) out += page + "\n\n";
  }
  return out;
}

TEST(RealWorkbooks, EveryFileReadsToAtLeastOnePage) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(real_folder)) {
    const auto extension = entry.path().extension().string();
    if (extension != ".xls" && extension != ".xlsx" && extension != ".xlsb" && extension != ".ods") continue;
    ++files;
    const auto pages = workbook_pages(read_file(entry.path()));
    ASSERT_TRUE(pages.has_value()) << entry.path().filename() << ": " << pages.error().message;
    EXPECT_FALSE(pages->empty()) << entry.path().filename();
    for (const auto& page : *pages) EXPECT_TRUE(page.starts_with("# Foglio: ")) << entry.path().filename();
  }
  EXPECT_EQ(files, 27);
}

TEST(RealWorkbooks, SmallWorkbooksGiveTheirExactText) {
  EXPECT_EQ(joined("text_and_numbers.xlsx"),
            "# Foglio: Sheet1\nEnglish | Hello | World\nHebrew | שלום | עולם\n1337 | 13.37 | 1337\n\n");
  // xls and xlsb store these as RK numbers: integer or not, divided by 100 or not.
  EXPECT_EQ(joined("RkNumber.xls"),
            "# Foglio: RkNumber\nfX100 | fInt | sample\n0 | 0 | 10000000\n0 | 1 | 1200455\n1 | 0 | 0.01\n"
            "1 | 1 | 12004.55\n\n");
  EXPECT_EQ(joined("sushi.xlsb"), "# Foglio: Sheet1\n🍣\n\n");  // a character outside the BMP
  // The 1904 date system: the serial numbers are those the file stores.
  EXPECT_EQ(joined("dates-1904.xls"),
            "# Foglio: Sheet1\n1 | 1 | 1904-01-02 | 1904-01-02\n11 | 11 | 1904-01-12 | 1904-01-12\n"
            "111 | 111 | 1904-04-21 | 1904-04-21\n1111 | 1111 | 1907-01-16 | 1907-01-16\n"
            "11111 | 11111 | 1934-06-03 | 1934-06-03\n\n");
}

TEST(RealWorkbooks, TheSameWorkbookInEveryBinaryAndXmlFormatGivesTheSamePages) {
  const std::vector<std::vector<std::string>> families = {
      {"AutoFilter.xlsx", "AutoFilter.xls", "AutoFilter.xlsb"},
      {"ErrorTypes.xlsx", "ErrorTypes.xls", "ErrorTypes.xlsb"},
      {"RkNumber.xlsx", "RkNumber.xls", "RkNumber.xlsb"},
      {"dates-1900.xlsx", "dates-1900.xls", "dates-1900.xlsb"},
      {"dates-1904.xlsx", "dates-1904.xls"},
      {"sushi.xlsx", "sushi.xls", "sushi.xlsb", "sushi.ods"},
      {"text_and_numbers.xlsx", "text_and_numbers.xls", "text_and_numbers.xlsb"},
  };
  for (const auto& family : families) {
    const std::string expected = joined(family[0]);
    for (std::size_t i = 1; i < family.size(); ++i) EXPECT_EQ(joined(family[i]), expected) << family[i];
  }
}

// Volatile functions (NOW, TODAY, RAND, RANDBETWEEN) were recalculated each time the workbook
// was saved in another format, so their stored results differ, and only there.
TEST(RealWorkbooks, FormulaResultsAgreeAcrossFormatsButForVolatileFunctions) {
  const auto xlsx = lines_of("formula_stress_test.xlsx");
  ASSERT_GT(xlsx.size(), 300u);
  for (const char* other : {"formula_stress_test.xls", "formula_stress_test.xlsb"}) {
    const auto lines = lines_of(other);
    ASSERT_EQ(lines.size(), xlsx.size()) << other;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == xlsx[i]) continue;
      const bool volatile_line = lines[i].starts_with("NOW |") || lines[i].starts_with("TODAY |") ||
                                 lines[i].starts_with("RAND |") || lines[i].starts_with("RANDBETWEEN |");
      EXPECT_TRUE(volatile_line) << other << " line " << i << ": " << lines[i] << " ≠ " << xlsx[i];
    }
  }
}

// ods stores dates as ISO date text and times as durations, which the page shows as stored,
// where the other formats store serial numbers; errors that Excel wrote to ods as a number
// showing the error's code read as that code.
TEST(RealWorkbooks, OdsKeepsDatesAndTimesAsText) {
  EXPECT_EQ(joined("dates-1900.ods"),
            "# Foglio: 1900\n1 | 1900-01-01T00:00:00 | 1900-01-01 | 1900-01-01\n"
            "11 | 1900-01-11T00:00:00 | 1900-01-11 | 1900-01-11\n111 | 1900-04-20T00:00:00 | 1900-04-20 | 1900-04-20\n"
            "1111 | 1903-01-15T00:00:00 | 1903-01-15 | 1903-01-15\n11111 | 1930-06-02T00:00:00 | 1930-06-02 | 1930-06-02\n\n");
  const auto ods = lines_of("formula_stress_test.ods");
  const auto xlsx = lines_of("formula_stress_test.xlsx");
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(xlsx, "DATE | 41434 | 2013 | 6 | 9"));
  EXPECT_TRUE(has(ods, "DATE | 2013-06-09T00:00:00 | 2013 | 6 | 9"));
  EXPECT_TRUE(has(xlsx, "TIME | 0.2565162037037037 | 6 | 9 | 23"));
  EXPECT_TRUE(has(ods, "TIME | PT6H9M23S | 6 | 9 | 23"));
  for (const std::string line : {"NA | #N/A | ", "ISNA | true | #N/A", "ERROR.TYPE | 3 | #DIV/0!",
                                 "BESSELI | 0.21273995970273565 | 2 | 3 | #NUM!"}) {
    EXPECT_TRUE(has(xlsx, line)) << line;
    EXPECT_TRUE(has(ods, line)) << line;
  }
  // The sheets of AutoFilter.ods carry other names (the file says "No_Filter"), the cells agree.
  const auto autofilter_ods = lines_of("AutoFilter.ods");
  const auto autofilter_xlsx = lines_of("AutoFilter.xlsx");
  ASSERT_EQ(autofilter_ods.size(), autofilter_xlsx.size());
  EXPECT_EQ(autofilter_ods[0], "# Foglio: No_Filter");
  EXPECT_EQ(autofilter_xlsx[0], "# Foglio: No Filter");
  for (std::size_t i = 0; i < autofilter_ods.size(); ++i) {
    if (!autofilter_ods[i].starts_with("# Foglio: ")) EXPECT_EQ(autofilter_ods[i], autofilter_xlsx[i]) << i;
  }
}

}  // namespace
