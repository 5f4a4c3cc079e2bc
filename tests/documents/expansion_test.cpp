// Files that expand far past their size on the PDF route, and what the import is told to
// expect of a file before it reads it (estimated_reader_memory). The files are written at run
// time: a PDF whose one page's text stream is deflated, the workbook bombs of
// tests/spreadsheet/bomb_files.hpp.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../spreadsheet/bomb_files.hpp"
#include "documents/document_error.hpp"
#include "documents/expansion_limits.hpp"
#include "documents/memory_estimate.hpp"
#include "documents/pdf.hpp"
#include "documents/pdf_poppler.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvia::documents::DocumentError;
using corvia::documents::PdfChain;
using corvia::testing::TempDir;

namespace {

std::string deflated(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), 9) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

// A one-page PDF whose content stream shows `lines` lines of `line` in Helvetica of one point
// (so that 780 lines fit on the page), deflated: a few kilobytes that give lines × line.size()
// bytes of text.
std::string text_pdf(const std::string& line, int lines) {
  std::string content = "BT /F1 1 Tf 1 TL 20 800 Td\n";
  for (int i = 0; i < lines; ++i) content += "(" + line + ") '\n";
  content += "ET\n";
  const std::string stream = deflated(content);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.size()) + " /Filter /FlateDecode >>\nstream\n" + stream + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

fs::path program_folder(const TempDir& dir, const std::string& name, const std::vector<std::string>& programs) {
  const fs::path folder = dir.mkdir(name);
  for (const auto& program : programs) fs::create_symlink(fs::path("/usr/bin") / program, folder / program);
  return folder;
}

constexpr std::uint64_t small_bound = 16 << 10;
const std::string over_small_bound = "il file si espande oltre il limite consentito: il testo supera 16 KiB";

// 750 lines of 200 letters: 150 KB of text from a file of a few kilobytes (of these one-point
// lines a route may give only a third: still three times the bound). Each route of the
// chain stops at the bound (the helper's and pdftotext's output as it comes, poppler after the
// page), and reads the same file under the real bound.
TEST(PdfExpansion, EveryRouteStopsAtTheTextBound) {
  TempDir dir;
  const std::string line(200, 'x');
  const std::string bytes = text_pdf(line, 750);
  ASSERT_LT(bytes.size(), 20'000u);
  const fs::path pdf = dir.write("bomba.pdf", bytes);
  const fs::path helper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
  struct Route {
    const char* name;
    PdfChain chain;
  };
  const Route routes[] = {
      {"helper", PdfChain{.helper_places = {helper}, .search_folders = {}}},
      {"pdftotext", PdfChain{.helper_places = {}, .search_folders = {program_folder(dir, "poppler", {"pdftotext"})}}},
      {"poppler", PdfChain{.helper_places = {}, .search_folders = {dir.mkdir("vuota")}}},
  };
  ASSERT_TRUE(fs::is_regular_file(helper)) << helper;
  for (Route route : routes) {
    SCOPED_TRACE(route.name);
    const auto whole = corvia::documents::extract_pdf(pdf, bytes, {}, route.chain);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    std::size_t text = 0;
    for (const auto& page : whole->pages) text += page.text.size();
    EXPECT_GT(text, small_bound);

    route.chain.text_limit = small_bound;
    const auto bounded = corvia::documents::extract_pdf(pdf, bytes, {}, route.chain);
    ASSERT_FALSE(bounded.has_value());
    EXPECT_EQ(bounded.error().kind(), DocumentError::Kind::ExpandsTooMuch);
    EXPECT_EQ(bounded.error().message(), over_small_bound);
  }
  // Poppler's own reader stops after the page that passes its bound.
  const auto texts = corvia::documents::poppler_page_texts(bytes, {}, small_bound);
  ASSERT_FALSE(texts.has_value());
  EXPECT_TRUE(texts.error().over_limit);
}

// A helper that never stops printing is killed at the bound's output, not at the end of memory.
TEST(PdfExpansion, AProgramThatNeverStopsPrintingIsKilledAtTheBound) {
  TempDir dir;
  const fs::path pdf = dir.write("a.pdf", text_pdf("ciao", 1));
  const fs::path helper = dir.write("corvia-ocr", "#!/bin/sh\nexec yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
  fs::permissions(helper, fs::perms(0755));
  PdfChain chain{.helper_places = {helper}, .search_folders = {}};
  chain.text_limit = small_bound;
  const auto read = corvia::documents::extract_pdf(pdf, "", {}, chain);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), over_small_bound);
}

TEST(PdfExpansion, TheBoundsMessageNamesItsSize) {
  EXPECT_EQ(DocumentError::expands_too_much(corvia::documents::limits::text_over(corvia::documents::limits::max_text_bytes))
                .message(),
            "il file si espande oltre il limite consentito: il testo supera 100 MiB");
}

// The estimate follows what the reader will build, not the size on disk: a workbook that
// declares a gigabyte is expected to take its bounds, an ordinary one about its size.
TEST(MemoryEstimate, FollowsWhatTheReaderBuildsNotTheSizeOnDisk) {
  namespace limits = corvia::documents::limits;
  using corvia::documents::estimated_reader_memory;
  TempDir dir;
  const std::string bomb = corvia::bombs::xlsx_shared_strings_bomb(8'000'000);  // 136 MB of XML
  const fs::path bomb_path = dir.write("bomba.xlsx", bomb);
  const auto bomb_estimate = estimated_reader_memory(bomb_path);
  // Held to the ratio (a hundred times its deflated size) and to the reader's own bounds.
  EXPECT_GT(bomb_estimate, 50 * bomb.size()) << bomb.size();
  EXPECT_LE(bomb_estimate, bomb.size() + limits::max_text_bytes + limits::max_shared_string_bytes +
                               4 * limits::max_shared_strings);

  const fs::path ods_path = dir.write("spazi.ods", corvia::bombs::ods_space_bomb(1'000'000));
  EXPECT_GT(estimated_reader_memory(ods_path), 10 * fs::file_size(ods_path));

  const std::string xls = corvia::bombs::xls_sst(100'000, "abc");
  const fs::path xls_path = dir.write("stringhe.xls", xls);
  EXPECT_GE(estimated_reader_memory(xls_path), xls.size() + 600'000u) << "its workbook stream";
  EXPECT_LE(estimated_reader_memory(xls_path), 2 * xls.size() + 4096);

  // The real workbooks: their parts inflate a few times their size, nowhere near a bound.
  const fs::path real = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets" / "real";
  for (const auto& entry : fs::directory_iterator(real)) {
    if (entry.path().extension() == ".txt" || entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto size = fs::file_size(entry.path());
    EXPECT_GE(estimated_reader_memory(entry.path()), size);
    EXPECT_LE(estimated_reader_memory(entry.path()), 40 * size);
  }

  const std::string text(10'000, 'a');
  EXPECT_EQ(estimated_reader_memory(dir.write("nota.md", text)), text.size());
  EXPECT_EQ(estimated_reader_memory(dir.write("finto.xlsx", text)), text.size()) << "no container: its bytes only";
  const std::string pdf = text_pdf("ciao", 10);
  EXPECT_EQ(estimated_reader_memory(dir.write("a.pdf", pdf)), 2 * pdf.size());
  // A web page or a mail holds its bytes, its text (up to its size) and one parse tree; a large
  // page is parsed in slices, so its tree no longer grows with it (it was 16 times the page).
  const std::string small_page = "<p>" + std::string(50'000, 'a') + "</p>";
  const std::string large_page = "<p>" + std::string(8'000'000, 'a') + "</p>";
  for (const char* name : {"pagina.html", "messaggio.eml", "casella.mbox"}) {
    SCOPED_TRACE(name);
    const auto small = estimated_reader_memory(dir.write(std::string("piccolo-") + name, small_page));
    EXPECT_GE(small, 2 * small_page.size() + 10 * small_page.size()) << "text and a whole tree";
    const auto large = estimated_reader_memory(dir.write(std::string("grande-") + name, large_page));
    EXPECT_GE(large, 2 * large_page.size()) << "its bytes and its text";
    EXPECT_LE(large, 3 * large_page.size()) << "a slice's tree, not the page's";
  }
  EXPECT_EQ(estimated_reader_memory(dir / "manca.xlsx"), 0u);
  EXPECT_EQ(estimated_reader_memory(dir.path()), 0u) << "a folder";
}

}  // namespace
