// Workbooks that expand far past their size, built small at run time (bomb_files.hpp): each is
// refused at the bound it passes, with the message that names it, before it fills memory.
// Where a bound's default would need a large file to reach, the same check runs under a
// smaller bound given through Limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bomb_files.hpp"
#include "documents/spreadsheet.hpp"
#include "documents/spreadsheet/pages.hpp"
#include "support/temp_dir.hpp"
#include "documents/extract.hpp"

namespace {

using corvia::bombs::Part;
using corvia::bombs::plain;
using corvia::spreadsheet::Limits;
using corvia::spreadsheet::ReadError;
using corvia::spreadsheet::workbook_pages;

// Letters that deflate about as well as prose (a 64-bit linear congruential generator).
std::string letters(std::size_t size, std::uint64_t seed) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    out += static_cast<char>('a' + (seed >> 33) % 26);
  }
  return out;
}

std::string xlsx_with(const std::string& sheet_data, const std::string& shared_items) {
  Part shared{"", std::string("<sst xmlns=\"") + corvia::bombs::main_ns + "\">" + shared_items + "</sst>", {}, 0, {}};
  return corvia::bombs::zip_of(corvia::bombs::xlsx_parts(sheet_data, std::move(shared)));
}

std::string distinct_strings(int count, std::size_t length) {
  std::string items;
  for (int i = 0; i < count; ++i) items += "<si><t>" + letters(length, static_cast<std::uint64_t>(i) + 1) + "</t></si>";
  return items;
}

struct Case {
  const char* what;
  std::string bytes;
  Limits limits;
  std::string message;
};

Limits with(auto change) {
  Limits limits;
  change(limits);
  return limits;
}

void expect_refused(const Case& c) {
  SCOPED_TRACE(c.what);
  ASSERT_FALSE(c.bytes.empty()) << "the workbook could not be built";
  const auto pages = workbook_pages(c.bytes, {}, c.limits);
  ASSERT_FALSE(pages.has_value()) << "read " << pages->size() << " pages";
  EXPECT_EQ(pages.error().kind, ReadError::Kind::OverLimit) << pages.error().message;
  EXPECT_EQ(pages.error().message, c.message);
}

// The user's xlsx at its real shape, smaller: a shared string table of `<si><t>a</t></si>`; the
// same trick in xlsb and in an ods's rows. Deflate packs them about a thousand times, so they
// stop at the ratio a megabyte into their parts.
TEST(Bombs, PartsThatInflatePastTheRatioAreRefusedAsTheyInflate) {
  const Case cases[] = {
      {"xlsx shared strings", corvia::bombs::xlsx_shared_strings_bomb(400'000), {},
       "la parte «xl/sharedStrings.xml» si espande più di 100 volte (possibile bomba di decompressione)"},
      {"xlsb shared strings", corvia::bombs::xlsb_shared_strings_bomb(400'000, "aaaaaaaaaa"), {},
       "la parte «xl/sharedStrings.bin» si espande più di 100 volte (possibile bomba di decompressione)"},
      {"ods rows",
       corvia::bombs::zip_of(corvia::bombs::ods_parts(Part{
           "", R"(<table:table table:name="T">)",
           R"(<table:table-row><table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell></table:table-row>)",
           100'000, "</table:table>"})),
       {}, "la parte «content.xml» si espande più di 100 volte (possibile bomba di decompressione)"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), 1u << 20) << c.what << ": a bomb is small";
    expect_refused(c);
  }
}

// The ratio is watched as the part inflates, against the compressed bytes taken in so far: a
// part that opens with a megabyte packed a thousand times is refused there, even when what
// follows (letters, which barely deflate) brings its whole ratio down to a few times.
TEST(Bombs, TheRatioIsCheckedAsThePartInflatesNotOnlyOverTheWholePart) {
  std::string packed;
  for (int i = 0; i < 250'000; ++i) packed += "<si><t>a</t></si>";
  Part shared{"", std::string("<sst xmlns=\"") + corvia::bombs::main_ns + "\">" + packed, {}, 0,
              distinct_strings(30'000, 100) + "</sst>"};
  const std::uint64_t part_size = shared.size();
  const std::string bytes = corvia::bombs::zip_of(corvia::bombs::xlsx_parts("", std::move(shared)));
  ASSERT_GT(bytes.size() * 15, part_size) << "the whole part deflates less than 15 times";
  expect_refused({"packed start", bytes, {},
                  "la parte «xl/sharedStrings.xml» si espande più di 100 volte (possibile bomba di decompressione)"});
}

// A deflated part is inflated by the reader itself, which checks its size and CRC at its end as
// libzip would.
TEST(Bombs, DeflatedPartsAreCheckedAgainstTheirSizeAndCrc) {
  const std::string workbook =
      xlsx_with(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>ciao</t></is></c></row>)", "");
  ASSERT_TRUE(workbook_pages(workbook).has_value());
  // The local header's and the central directory's fields of xl/worksheets/sheet1.xml.
  auto patched = [&](std::size_t local_offset, std::size_t central_offset) {
    std::string copy = workbook;
    const std::string name = "xl/worksheets/sheet1.xml";
    int fields = 0;
    for (std::size_t at = copy.find(name); at != std::string::npos; at = copy.find(name, at + 1)) {
      std::size_t field = std::string::npos;
      if (at >= 30 && copy.compare(at - 30, 4, "PK\x03\x04") == 0) field = at - 30 + local_offset;
      if (at >= 46 && copy.compare(at - 46, 4, "PK\x01\x02") == 0) field = at - 46 + central_offset;
      if (field == std::string::npos) continue;
      copy[field] = static_cast<char>(copy[field] ^ 0x01);
      ++fields;
    }
    EXPECT_EQ(fields, 2);
    return copy;
  };
  const auto crc = workbook_pages(patched(14, 16));
  ASSERT_FALSE(crc.has_value());
  EXPECT_EQ(crc.error().kind, ReadError::Kind::Damaged);
  EXPECT_NE(crc.error().message.find("archivio danneggiato: CRC errato"), std::string::npos) << crc.error().message;
  const auto size = workbook_pages(patched(22, 24));
  ASSERT_FALSE(size.has_value());
  EXPECT_NE(size.error().message.find("archivio danneggiato: dimensione errata"), std::string::npos)
      << size.error().message;
}

// Parts that stay under the ratio (letters deflate about 1.6 times) and still pass a bound.
TEST(Bombs, PartsUnderTheRatioStopAtTheOtherBounds) {
  std::string big_sheet;
  for (int r = 1; big_sheet.size() < (2u << 20); ++r) {
    big_sheet += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
                 "\" t=\"inlineStr\"><is><t>" + letters(200, static_cast<std::uint64_t>(r)) + "</t></is></c></row>";
  }
  // One cell in pieces: two CDATA sections of 600 KiB, each within what libxml2 gives at once.
  const std::string long_cell = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[" + letters(600 << 10, 1) +
                                "]]><![CDATA[" + letters(600 << 10, 2) + "]]></t></is></c></row>";
  std::string spaces;
  for (int i = 0; i < 2000; ++i) spaces += R"(<text:s text:c="1024"/>)";
  const Case cases[] = {
      {"xlsx: one strings more than the count", xlsx_with("", distinct_strings(1001, 8)),
       with([](Limits& l) { l.shared_strings = 1000; }), "le stringhe condivise sono più di 1000"},
      {"xlsx: strings past their bytes", xlsx_with("", distinct_strings(2000, 40)),
       with([](Limits& l) { l.shared_string_bytes = 64 << 10; }), "le stringhe condivise superano 64 KiB"},
      {"xlsx: a sheet past the entry size", xlsx_with(big_sheet, ""), with([](Limits& l) { l.entry_bytes = 1 << 20; }),
       "la parte «xl/worksheets/sheet1.xml» supera 1 MiB una volta decompressa"},
      {"xlsx: one cell past 1 MiB", xlsx_with(long_cell, ""), {}, "una cella supera 1 MiB di testo"},
      // The user's ods: a million runs of 1024 spaces make one cell; it stops a thousand runs in.
      {"ods: a cell of a million runs of spaces", corvia::bombs::ods_space_bomb(1'000'000), {},
       "una cella supera 1 MiB di testo"},
      {"ods: one cell of repeated spaces past 1 MiB",
       corvia::bombs::zip_of(corvia::bombs::ods_parts(
           Part{"", R"(<table:table table:name="T"><table:table-row><table:table-cell><text:p>a)" + spaces, {}, 0,
                "</text:p></table:table-cell></table:table-row></table:table>"})),
       {}, "una cella supera 1 MiB di testo"},
      // Blank text never counts against the text bound: the repeats are bounded by themselves.
      {"ods: a blank cell repeated 17 million times", corvia::bombs::ods_repeat_bomb(1 << 20, 17, " "), {},
       "le celle ripetute superano 16777216"},
      {"xls: one string more than the count", corvia::bombs::xls_sst(8'388'609, ""), {},
       "le stringhe condivise sono più di 8388608"},
      {"xls: strings past their bytes", corvia::bombs::xls_sst(20'000, "abcd"),
       with([](Limits& l) { l.shared_string_bytes = 64 << 10; }), "le stringhe condivise superano 64 KiB"},
      {"xls: an SST whose CONTINUE records pass the record bound", corvia::bombs::xls_sst(20'000, "a"),
       with([](Limits& l) { l.record_bytes = 64 << 10; }), "un record supera 64 KiB"},
      {"xlsb: one string more than the count", corvia::bombs::xlsb_shared_strings_bomb(1001, "a"),
       with([](Limits& l) { l.shared_strings = 1000; }), "le stringhe condivise sono più di 1000"},
  };
  for (const auto& c : cases) expect_refused(c);
}

// Just under each bound, the same shapes read.
TEST(Bombs, WorkbooksJustUnderTheBoundsRead) {
  std::string spaces;
  for (int i = 0; i < 1000; ++i) spaces += R"(<text:s text:c="1024"/>)";
  const std::pair<const char*, std::string> cases[] = {
      {"xlsx: a thousand strings", xlsx_with(R"(<row r="1"><c r="A1" t="s"><v>999</v></c></row>)", distinct_strings(1000, 8))},
      {"ods: a cell of a thousand runs of spaces",
       corvia::bombs::zip_of(corvia::bombs::ods_parts(
           Part{"", R"(<table:table table:name="T"><table:table-row><table:table-cell><text:p>a)" + spaces, {}, 0,
                "b</text:p></table:table-cell></table:table-row></table:table>"}))},
      {"ods: a value repeated 16 million times, at the bound", corvia::bombs::ods_repeat_bomb(1 << 20, 16, " ")},
      {"xls: 20,000 strings", corvia::bombs::xls_sst(20'000, "a")},
  };
  Limits limits;
  limits.shared_strings = 1000;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const auto pages = workbook_pages(bytes, {}, std::string_view(what).starts_with("xlsx") ? limits : Limits{});
    EXPECT_TRUE(pages.has_value()) << pages.error().message;
  }
}

// What the import sees: the file's own error kind and the one message, naming the bound.
TEST(Bombs, ExtractionReportsTheBoundInItsMessage) {
  corvia::testing::TempDir dir;
  const auto path = dir.write("bomba.xlsx", corvia::bombs::xlsx_shared_strings_bomb(400'000));
  const auto document = corvia::documents::extract(path);
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().kind(), corvia::documents::DocumentError::Kind::ExpandsTooMuch);
  EXPECT_EQ(document.error().message(),
            "il file si espande oltre il limite consentito: la parte «xl/sharedStrings.xml» si espande più di 100 "
            "volte (possibile bomba di decompressione)");
}

}  // namespace
