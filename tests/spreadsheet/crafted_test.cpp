// Hand-made workbooks for what the generated fixtures cannot show: the layout rules of a page,
// the less common ways of storing a cell, damaged and hostile files, and the replay of the
// fuzzers' corpora.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "../../fuzz/xlsx/workbook_fuzz.hpp"
#include "documents/spreadsheet.hpp"
#include "documents/spreadsheet/formats.hpp"
#include "documents/spreadsheet/pages.hpp"
#include "documents/spreadsheet/workbook.hpp"

namespace fs = std::filesystem;
using corvia::fuzz::zip_of_parts;
using corvia::spreadsheet::ReadError;
using corvia::spreadsheet::workbook_pages;

namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Joins the parts into one input, each as its name, a newline and its content, with part_separator
// only between parts, so that zip_of_parts builds the archive from that single string.
std::string zip_of(const Parts& parts) {
  std::string joined;
  for (const auto& [name, content] : parts) {
    if (!joined.empty()) joined += corvia::fuzz::part_separator;
    joined += name + "\n" + content;
  }
  return zip_of_parts(joined);
}

// An xlsx of the given sheets (name and the XML inside <sheetData>), with shared strings.
std::string xlsx(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared = "") {
  // Sheet i is listed with sheetId i+1 and relationship rId(i+1), which the rels entry written two
  // lines below points at worksheets/sheet(i+1).xml.
  std::string workbook = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  Parts parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                         sheets[i].second + "</sheetData></worksheet>"});
  }
  // The shared-strings relationship and part are added even when shared is empty, so every built
  // workbook has an sst part, possibly with no entries.
  rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
  parts.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  parts.push_back({"xl/sharedStrings.xml", R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + shared + "</sst>"});
  return zip_of(parts);
}

std::string ods(const std::string& tables) {
  return zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                 {"content.xml",
                  R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)" +
                      tables + "</office:spreadsheet></office:body></office:document-content>"}});
}

// Passes empty options and the given text limit; on failure it records a test failure and returns
// no pages, so the caller's comparison fails too instead of dereferencing an error.
std::vector<std::string> pages_of(const std::string& bytes, std::size_t limit = corvia::spreadsheet::default_text_limit) {
  const auto pages = workbook_pages(bytes, {}, limit);
  EXPECT_TRUE(pages.has_value()) << pages.error().message;
  return pages ? *pages : std::vector<std::string>{};
}

// Returns the reader's message, or an empty string when reading wrongly succeeds, so a following
// find() check also fails.
std::string failure_of(const std::string& bytes, std::size_t limit = corvia::spreadsheet::default_text_limit) {
  const auto pages = workbook_pages(bytes, {}, limit);
  EXPECT_FALSE(pages.has_value());
  return pages ? std::string() : pages.error().message;
}

// The t attribute is written only when a type is given, so a plain call gives an untyped cell
// whose value reads as a number.
std::string cell(const std::string& ref, const std::string& value, const std::string& type = "") {
  return "<c r=\"" + ref + "\"" + (type.empty() ? "" : " t=\"" + type + "\"") + "><v>" + value + "</v></c>";
}
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + text + "</t></is></c>";
}

// The range covers A to C: the missing B1 becomes an empty column, and row 2, which lacks B and C,
// still gets both separators. The sheet Vuoto gives no page, so there is only one.
TEST(PageLayout, EmptySheetsGiveNoPageAndEmptyCellsStayAsColumns) {
  const auto pages = pages_of(xlsx({{"Vendite", "<row r=\"1\">" + inline_cell("A1", "Nome") + cell("C1", "42") +
                                                    "</row><row r=\"2\">" + inline_cell("A2", "Mela") + "</row>"},
                                     {"Vuoto", ""}}));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], "# Foglio: Vendite\nNome |  | 42\nMela |  | ");
}

TEST(PageLayout, RowsOfSpacesOrNothingLeaveNoLineAndTheRangeFollowsTheValues) {
  // Row 2 holds only spaces, row 3 a styled cell without value, rows 4-9 nothing at all; the
  // empty string in E10 is no value, so the range ends at column D.
  const std::string data = "<row r=\"1\">" + inline_cell("B1", "su") + "</row>" +
                           "<row r=\"2\">" + inline_cell("B2", "   ") + inline_cell("D2", " ") + "</row>" +
                           "<row r=\"3\"><c r=\"C3\" s=\"1\"/></row>" +
                           "<row r=\"10\">" + inline_cell("D10", "giù") + inline_cell("E10", "") + "</row>";
  // Range B to D, three columns: row 1 is "su" then two empties; rows 2 to 9 give no line at all;
  // row 10 is two empties then "giù".
  EXPECT_EQ(pages_of(xlsx({{"S", data}})), std::vector<std::string>{"# Foglio: S\nsu |  | \n |  | giù"});
}

TEST(PageLayout, CellsOutOfOrderAreSortedAndARepeatedCellKeepsItsLastValue) {
  const std::string data = "<row r=\"3\">" + cell("B3", "3") + cell("A3", "2") + "</row>" + "<row r=\"1\">" +
                           cell("A1", "1") + cell("A1", "9") + "</row>";
  // Row 3 comes first in the file but is written after row 1; the missing row 2 leaves no line,
  // and the second A1 replaces the first.
  EXPECT_EQ(pages_of(xlsx({{"S", data}})), std::vector<std::string>{"# Foglio: S\n9 | \n2 | 3"});
}

TEST(CellText, NumbersAreShortestDecimalsNeverInExponentForm) {
  // A null expected text marks the one case whose text is built in the loop.
  const std::pair<const char*, const char*> cases[] = {
      {"3.0", "3"},           {"0.1", "0.1"},           {"1234.5", "1234.5"},
      {"1e21", "1000000000000000000000"}, {"2.5E-7", "0.00000025"}, {"-0", "0"},
      {"-42", "-42"},         {"0.30000000000000004", "0.30000000000000004"},
      {"45306.5", "45306.5"},     {"1.7976931348623157e308", nullptr},
  };
  for (const auto& [stored, text] : cases) {
    // The largest double: its 17 shortest digits, then zeros to its 309 places.
    const std::string expected = text ? text : "17976931348623157" + std::string(292, '0');
    EXPECT_EQ(pages_of(xlsx({{"N", "<row r=\"1\">" + cell("A1", stored) + "</row>"}})),
              std::vector<std::string>{"# Foglio: N\n" + expected})
        << stored;
  }
}

// Rich runs are joined, so "ric" and "co " give "ricco " with the preserved trailing space.
// _x000D_ becomes a carriage return, and _x005F_ escapes an underscore, so _x0041_ stays literal.
// The rPh reading is dropped.
TEST(CellText, XlsxStoresTextInlineRichOrEscapedAndPhoneticReadingsAreLeftOut) {
  const std::string shared =
      "<si><t>semplice</t></si>"
      "<si><r><t>ric</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">co </t></r></si>"
      "<si><t>東京</t><rPh sb=\"0\" eb=\"2\"><t>トウキョウ</t></rPh></si>"
      "<si><t>a_x000D_b_x005F_x0041_</t></si>";
  // Besides shared strings, the row covers inline, formula-string, boolean, error and ISO-date
  // cells; the expected text shows each as stored, with the boolean 1 becoming "true".
  const std::string data = "<row r=\"1\">" + cell("A1", "0", "s") + cell("B1", "1", "s") + cell("C1", "2", "s") +
                           cell("D1", "3", "s") + inline_cell("E1", "in riga") + cell("F1", "da formula", "str") +
                           cell("G1", "1", "b") + cell("H1", "#REF!", "e") + cell("I1", "2024-01-15T12:00:00", "d") +
                           "</row>";
  EXPECT_EQ(pages_of(xlsx({{"T", data}}, shared)),
            std::vector<std::string>{"# Foglio: T\nsemplice | ricco  | 東京 | a\rb_x0041_ | in riga | da formula | true | "
                                     "#REF! | 2024-01-15T12:00:00"});
}

// Row repeats copy the whole line, and column repeats copy the value, giving "7 | 7". The million
// rows of empty repeated cells add nothing. text:s with c=2 gives two spaces, and paragraphs and
// line breaks become newlines. The annotation is left out, and percentage and time cells show
// office:value and the time value, not the display text.
TEST(CellText, OdsRepeatsCellsAndRowsAndKeepsItsTextMarkup) {
  const std::string table =
      R"(<table:table table:name="Ripetuto">)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"/>)"
      R"(<table:table-cell/><table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b<text:tab/>c</text:p><text:p>d<text:line-break/>e</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1000000"><table:table-cell table:number-columns-repeated="16000"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p>)"
      R"(<office:annotation><text:p>nota</text:p></office:annotation></table:table-cell>)"
      R"(<table:table-cell office:value-type="time" office:time-value="PT12H00M00S"/><table:table-cell office:value-type="boolean" office:boolean-value="false"/></table:table-row>)"
      R"(</table:table>)";
  EXPECT_EQ(pages_of(ods(table)),
            std::vector<std::string>{"# Foglio: Ripetuto\n7 | 7 |  | a  b\tc\nd\ne\n7 | 7 |  | a  b\tc\nd\ne\n"
                                     "0.25 | PT12H00M00S | false | "});
}

TEST(HostileFiles, DamagedFilesFailWithTheReadersMessage) {
  // Not a workbook of any of the four formats.
  for (const std::string bytes : {std::string(), std::string("nome,valore\nmela,3\n"), std::string("PK\x03\x04rotto", 10),
                                  zip_of({{"altro.txt", "niente"}}), std::string(corvia::fuzz::ole_signature) + std::string(600, '\0')}) {
    // The inputs are empty, CSV text, a truncated zip signature, a zip with no known part, and an
    // OLE signature followed by zeros; the reader gives this same message for each.
    EXPECT_EQ(failure_of(bytes), "Cannot detect file format");
  }
  // Recognised, then broken: the reader says what.
  EXPECT_NE(failure_of(xlsx({{"S", "<row r=\"1\">" + cell("A1", "7", "s") + "</row>"}})).find("stringa condivisa"), std::string::npos);
  // The <v> element is never closed.
  EXPECT_NE(failure_of(xlsx({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</c></row>"}})).find("XML non valido"), std::string::npos);
  // ZZZZ is a column past the last one a sheet can hold.
  EXPECT_NE(failure_of(xlsx({{"S", "<row r=\"1\">" + cell("ZZZZ1", "1") + "</row>"}})).find("riferimento"), std::string::npos);
  // The row number is larger than any sheet holds.
  EXPECT_NE(failure_of(xlsx({{"S", "<row r=\"99999999\">" + cell("A1", "1") + "</row>"}})).find("riga"), std::string::npos);
  // The table and row elements are never closed.
  EXPECT_NE(failure_of(ods("<table:table table:name=\"T\"><table:table-row>")).find("XML"), std::string::npos);
  // Two sheets that are one part: reading it once per name could be made to take forever.
  const std::string workbook_with_twice = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2" r:id="rId1"/></sheets></workbook>)";
  // Both sheet entries name rId1, so they resolve to one part, and the reader refuses the workbook
  // instead of reading that part twice.
  EXPECT_EQ(failure_of(zip_of({{"xl/workbook.xml", workbook_with_twice},
                               {"xl/_rels/workbook.xml.rels",
                                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
                               {"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"}})),
            "due fogli con lo stesso contenuto nel pacchetto");
}

// What a file declares is checked against what it can hold before anything is allocated.
TEST(HostileFiles, DeclaredSizesAndRepeatsDoNotBecomeAllocations) {
  // An xlsb sheet record that claims 256 MB in a file of a few hundred bytes.
  const std::string workbook_rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/></Relationships>)";
  // Writes a four-byte length whose first byte is the character count, then each ASCII character
  // followed by a zero byte: "rId1" becomes 4,0,0,0 and then eight bytes.
  auto utf16 = [](const std::string& ascii) {
    std::string out{static_cast<char>(ascii.size()), 0, 0, 0};
    for (const char c : ascii) out += std::string{c, 0};
    return out;
  };
  // 4 + 4 + 12 + 6 = 26 bytes, so its size fits in the single byte that bundle writes before it.
  const std::string sheet = std::string(4, '\0') + std::string("\x01\0\0\0", 4) + utf16("rId1") + utf16("S");
  const std::string bundle = std::string("\x9C\x01", 2) + static_cast<char>(sheet.size()) + sheet;
  const std::string huge_record = std::string("\x00\xFF\xFF\xFF\x7F", 5) + "solo pochi byte";
  const std::string xlsb = zip_of({{"xl/workbook.bin", bundle},
                                   {"xl/_rels/workbook.bin.rels", workbook_rels},
                                   {"xl/worksheets/sheet1.bin", huge_record}});
  // Past the bound on one record, refused before any of it is gathered.
  EXPECT_EQ(failure_of(xlsb), "un record supera 64 MiB");
  // Under that bound, the record runs past the end of the part.
  const std::string short_record = std::string("\x00\xFF\xFF\xFF\x0F", 5) + "solo pochi byte";
  // Same workbook and rels; only the sheet part differs, with a smaller declared length that still
  // runs past the bytes present.
  const std::string message = failure_of(zip_of({{"xl/workbook.bin", bundle},
                                                 {"xl/_rels/workbook.bin.rels", workbook_rels},
                                                 {"xl/worksheets/sheet1.bin", short_record}}));
  EXPECT_NE(message.find("record troncato"), std::string::npos) << message;

  // An ods value repeated over every column of a million rows: past the bound on repeated
  // cells before a cell is handed on, whatever the text limit.
  const std::string flood = ods(
      R"(<table:table table:name="T"><table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/></table:table-row></table:table>)");
  // 1,048,576 rows × 16,384 columns is about 17 billion cells, far past the 16,777,216 bound, so
  // the refusal comes before any text counts against the 1 MiB limit.
  EXPECT_EQ(failure_of(flood, 1u << 20), "le celle ripetute superano 16777216");
  // A million copies are within that bound, and their text passes the text limit.
  const std::string smaller_flood = ods(
      R"(<table:table table:name="T"><table:table-row table:number-rows-repeated="1000"><table:table-cell table:number-columns-repeated="1000" office:value-type="float" office:value="1"/></table:table-row></table:table>)");
  // 1,000 × 1,000 cells is within the bound, but each row "1 | 1 | … 1" is 3,997 characters, about
  // 4 MB in all, past 1 MiB.
  EXPECT_EQ(failure_of(smaller_flood, 1u << 20), "il testo del foglio supera il limite di memoria");
  // … and past the largest sheet, a damaged file whatever the limit.
  EXPECT_NE(failure_of(ods(R"(<table:table table:name="T"><table:table-row><table:table-cell table:number-columns-repeated="99999999999999999999" office:value-type="float" office:value="1"/></table:table-row></table:table>)"))
                .find("colonna"),
            std::string::npos);

  // A sheet part whose zip entry claims 4 GB (local and central headers both say so).
  std::string claimed = xlsx({{"S", "<row r=\"1\">" + cell("A1", "1") + "</row>"}});
  // The part name appears once after the local header and once after the central-directory entry;
  // each match is patched in place.
  const std::string part_name = "xl/worksheets/sheet1.xml";
  int patched = 0;
  for (std::size_t at = claimed.find(part_name); at != std::string::npos; at = claimed.find(part_name, at + 1)) {
    std::size_t size_field = std::string::npos;
    // A ZIP local header is 30 fixed bytes followed by the name, and its uncompressed-size field
    // sits at offset 22.
    if (at >= 30 && claimed.compare(at - 30, 4, "PK\x03\x04") == 0) size_field = at - 30 + 22;
    // A central-directory header is 46 fixed bytes followed by the name, and its uncompressed-size
    // field sits at offset 24.
    if (at >= 46 && claimed.compare(at - 46, 4, "PK\x01\x02") == 0) size_field = at - 46 + 24;
    // A match not directly preceded by either header signature is left alone.
    if (size_field == std::string::npos) continue;
    claimed.replace(size_field, 4, "\xF0\xFF\xFF\xFF");
    ++patched;
  }
  // Exactly one local and one central header must have been patched, or the test would not be
  // claiming 4 GB in both places.
  ASSERT_EQ(patched, 2);
  // Read with the default options and text limit; the claimed size must be refused as a damaged
  // archive.
  const auto claimed_pages = workbook_pages(claimed);
  ASSERT_FALSE(claimed_pages.has_value());
  EXPECT_NE(claimed_pages.error().message.find("archivio danneggiato"), std::string::npos) << claimed_pages.error().message;

  // Two cells 16,000 columns apart on each of many rows: the padding alone passes the limit.
  std::string wide;
  // Rows 1 to 200 hold only column A, and row 201 holds XFD, so the range spans 16,384 columns.
  // Each row is padded to 16,383 separators, about 49 KB, or about 9.9 MB over 201 rows.
  for (int r = 1; r <= 200; ++r) wide += "<row r=\"" + std::to_string(r) + "\">" + cell("A" + std::to_string(r), "1") + "</row>";
  wide += "<row r=\"201\">" + cell("XFD201", "1") + "</row>";
  EXPECT_EQ(failure_of(xlsx({{"S", wide}}), 1u << 20), "il testo del foglio supera il limite di memoria");
}

// xls built in memory: a BIFF8 stream with a FILEPASS, and a sheet offset past the stream.
TEST(HostileFiles, XlsStructureIsCheckedBeforeItIsFollowed) {
  // Writes a 16-bit type and a 16-bit body length, each low byte first, then the body; the length
  // keeps only its low 16 bits.
  auto record = [](std::uint16_t type, const std::string& body) {
    std::string out;
    out += static_cast<char>(type & 0xFF);
    out += static_cast<char>(type >> 8);
    out += static_cast<char>(body.size() & 0xFF);
    out += static_cast<char>(body.size() >> 8);
    return out + body;
  };
  const std::string bof = record(0x0809, std::string("\x00\x06\x05\x00", 4) + std::string(12, '\0'));
  const std::string eof = record(0x000A, "");
  // Puts a leading byte and the OLE signature before the stream and hands the result to
  // workbook_of_input to build the file.
  auto xls = [&](const std::string& stream) {
    return corvia::fuzz::workbook_of_input(std::string("\x01", 1) + std::string(corvia::fuzz::ole_signature) + stream);
  };
  // The record between BOF and EOF must stop the reading with the password message.
  EXPECT_EQ(failure_of(xls(bof + record(0x002F, std::string(6, '\0')) + eof)), "cartella di lavoro protetta da password");
  // The first four bytes of the body, where sheet_offset is written below, hold an offset far
  // beyond this stream of a few dozen bytes.
  const std::string far_sheet = record(0x0085, std::string("\xFF\xFF\xFF\x00\x00\x00\x01\x00S", 9));
  EXPECT_NE(failure_of(xls(bof + far_sheet + eof)).find("fuori dal file"), std::string::npos);
  // An SST that declares four billion strings and holds one.
  const std::string sst = record(0x00FC, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02\x00\x00hi", 13));
  // Points the sheet entry at the second BOF: 20 (bof) + 17 (sst) + 4 + 9 (the sheet entry's
  // header and body) + 4 (eof) = 54, written low byte first.
  const std::string sheet_offset = [&] {
    const std::size_t offset = bof.size() + sst.size() + 4 + 9 + eof.size();
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    return bytes;
  }();
  const std::string sheet_entry = record(0x0085, sheet_offset + std::string("\x00\x00\x01\x00S", 5));
  const std::string label = record(0x00FD, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10));
  // The label in the sheet substream must read the one string the SST holds, despite the count it
  // declares.
  EXPECT_EQ(pages_of(xls(bof + sst + sheet_entry + eof + bof + label + eof)), std::vector<std::string>{"# Foglio: S\nhi"});
}

// Runs every file in the target's corpus through check_workbook_invariants, which gives a message
// when a rule breaks. Each broken file adds a failure naming it, and the loop goes on to the next
// file.
void replay(const char* target) {
  // CORVIA_SOURCE_DIR is a compile definition that locates the source tree.
  const auto corpus = fs::path(CORVIA_SOURCE_DIR) / "fuzz" / target / "corpus";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (const auto broken = corvia::fuzz::check_workbook_invariants(input)) {
      ADD_FAILURE() << target << "/" << entry.path().filename().string() << ": " << *broken;
    }
    ++replayed;
  }
  // An empty or unreadable corpus would otherwise pass with nothing checked.
  EXPECT_GT(replayed, 0);
}

TEST(FuzzCorpus, XlsInputsKeepTheReadingRules) { replay("xls"); }
TEST(FuzzCorpus, XlsxInputsKeepTheReadingRules) { replay("xlsx"); }
TEST(FuzzCorpus, XlsbInputsKeepTheReadingRules) { replay("xlsb"); }
TEST(FuzzCorpus, OdsInputsKeepTheReadingRules) { replay("ods"); }

// The seeds must reach the readers: a built container that no reader knows would make the
// corpus test pass while testing nothing.
TEST(FuzzCorpus, BuiltSeedsAreWorkbooks) {
  // Each target's corpus holds a seed named misto-<target>-parts. It must become, through
  // workbook_of_input, a workbook that reads to at least one page.
  for (const char* target : {"xls", "xlsx", "xlsb", "ods"}) {
    const auto seed = fs::path(CORVIA_SOURCE_DIR) / "fuzz" / target / "corpus" / (std::string("misto-") + target + "-parts");
    std::ifstream file(seed, std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto pages = workbook_pages(corvia::fuzz::workbook_of_input(input));
    ASSERT_TRUE(pages.has_value()) << target << ": " << pages.error().message;
    EXPECT_FALSE(pages->empty()) << target;
  }
}

}  // namespace

namespace {

// Dates are told from numbers by their number format: built in, or a code with date or time
// placeholders outside quotes, escapes and colour brackets.
TEST(CellTypes, DateFormatsAreToldFromNumberFormats) {
  // Each case is a number-format id, its format code and whether it is a date. Ids 14 and 22 are
  // dates with an empty code, while id 2 and General are not. Quoted text, a backslash escape and
  // a [Red] colour are not date placeholders, but [h] and a [$-410] locale prefix do not hide one.
  // "0.00;[Red]dd/mm" counts as a number format.
  const std::tuple<std::uint32_t, const char*, bool> cases[] = {
      {14, "", true},           {22, "", true},              {0, "General", false},
      {164, "yyyy-mm-dd", true}, {164, "[h]:mm:ss", true},   {164, "[Red]0.00", false},
      {164, "\"dd\"0.0", false}, {164, "0.00\\d", false},    {164, "0.00;[Red]dd/mm", false},
      {164, "#,##0 €", false},   {164, "[$-410]d mmmm", true}, {2, "0.00", false},
  };
  for (const auto& [id, code, date] : cases) EXPECT_EQ(corvia::spreadsheet::is_date_format(id, code), date) << id << " " << code;
}

}  // namespace
