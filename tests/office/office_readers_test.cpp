// The office readers (docx, docm, dotx, odt, ott, pptx, odp) on files LibreOffice wrote
// (tests/fixtures/office, see make.sh there), and on those files damaged, encrypted or blown up.

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "documents/chunking.hpp"
#include "documents/discovery.hpp"
#include "documents/expansion_limits.hpp"
#include "documents/extract.hpp"
#include "documents/memory_estimate.hpp"
#include "documents/readers/reader.hpp"
#include "support/temp_dir.hpp"
#include "../../fuzz/office/office_invariants.hpp"

namespace fs = std::filesystem;
using corvia::documents::DocumentError;
using corvia::documents::ExtractedDocument;
using corvia::documents::ExtractedPage;
using corvia::documents::extract;
using corvia::documents::normalize;
using corvia::testing::TempDir;
using Kind = DocumentError::Kind;

namespace {

// Joins name onto the office fixtures directory under CORVIA_SOURCE_DIR. Nothing checks that the
// file exists, so a wrong name only shows up later as an empty read or a failed extraction.
fs::path fixture(const std::string& name) {
  return fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "office" / name;
}

// Reads the whole file as raw bytes; binary mode keeps line endings untouched. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// When extraction fails, this records a non-fatal failure with the reader's message and returns an
// empty document. The caller's ASSERT on the page count then stops the test before any page is
// indexed.
ExtractedDocument extract_ok(const fs::path& path) {
  auto document = extract(path);
  EXPECT_TRUE(document.has_value()) << path << ": " << (document ? "" : document.error().message());
  return document ? std::move(*document) : ExtractedDocument{};
}

// Expects extraction to fail. If it succeeds, the failure is recorded and DocumentError::no_text()
// is returned, so callers still have an error to inspect and their kind or message checks fail
// too.
DocumentError extract_error(const fs::path& path) {
  auto document = extract(path);
  EXPECT_FALSE(document.has_value()) << path;
  return document ? DocumentError::no_text() : document.error();
}

// A copy of `source` in `dir` named `name`, with the entry `entry` replaced by `content` (stored
// deflated).
fs::path with_entry(const TempDir& dir, const fs::path& source, const std::string& name, const std::string& entry,
                    const std::string& content) {
  // The fixture is copied first, so the shared fixture is never changed; libzip then edits only
  // the copy.
  const fs::path path = dir.write(name, read_file(source));
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  EXPECT_NE(archive, nullptr);
  if (!archive) return path;
  // With freep 0, libzip does not own the buffer and reads it only when the archive is written at
  // zip_close. That is safe here only because content, a caller's reference, outlives the close
  // below.
  zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
  // An entry that is not in the archive gives -1. The EXPECT reports it, and the cast turns it
  // into an index that zip_file_replace rejects, which is reported as well.
  const zip_int64_t index = zip_name_locate(archive, entry.c_str(), 0);
  EXPECT_GE(index, 0) << entry;
  EXPECT_EQ(zip_file_replace(archive, static_cast<zip_uint64_t>(index), data, 0), 0);
  // The replacement reaches disk only here. The path is returned even after a failure, so the test
  // goes on and fails at extraction.
  EXPECT_EQ(zip_close(archive), 0);
  return path;
}

// The parts' text as one string, white space normalised, Markdown heading marks taken off the
// heading lines.
std::string flat_text(const std::vector<ExtractedPage>& pages) {
  // Pages are joined line by line, so normalize sees the same line breaks as in the pages. A
  // heading line loses only its run of '#': "## Firme" becomes " Firme", and normalize then
  // removes the leftover space.
  std::string all;
  for (const auto& page : pages) {
    std::string_view text = page.text;
    while (!text.empty()) {
      auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      if (line.starts_with('#')) line.remove_prefix(line.find_first_not_of('#'));
      all += line;
      all += '\n';
      // The last line, if it has no trailing newline, ends the loop here. A text that ends in '\n'
      // ends on the empty check instead.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  return normalize(all);
}

// LibreOffice's own plain text of the letter's body: white space normalised, list bullets and
// the byte order mark it writes taken off.
std::string libreoffice_body() {
  // Each mark is searched for again from the start after every erase, since erasing moves the
  // later positions. Marks are removed, not replaced by spaces. Each literal becomes a
  // std::string, so mark.size() is its byte length.
  std::string text = read_file(fixture("lettera.txt"));
  for (const std::string mark : {"\xEF\xBB\xBF", "\xE2\x80\xA2"}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.erase(at, mark.size());
  }
  return normalize(text);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(OfficeText, GivesTheBodyByHeadingsThenNotesThenHeadersOnce) {
  for (const char* name : {"lettera.docx", "lettera.docm", "lettera.dotx", "lettera.odt", "lettera.ott"}) {
    SCOPED_TRACE(name);
    const ExtractedDocument document = extract_ok(fixture(name));
    const auto& pages = document.pages;
    // Seven parts: the text before the first heading, four heading parts, the notes, then headers
    // and footers.
    ASSERT_EQ(pages.size(), 7u);
    // The text before the first heading, then one part per heading (in order, with its level).
    EXPECT_EQ(pages[0].section, std::nullopt);
    EXPECT_TRUE(pages[0].text.starts_with("Milano, 3 marzo 2025.")) << pages[0].text;
    // Each pair holds the heading's Markdown marks and its title. The title is also expected as
    // the part's section.
    const std::pair<const char*, const char*> headings[] = {
        {"## ", "Contratto di locazione"}, {"### ", "Canone e pagamenti"}, {"### ", "Clausole"}, {"## ", "Firme"}};
    for (std::size_t i = 0; i < 4; ++i) {
      // Parts of a text document carry no page number; only slides get one.
      EXPECT_EQ(pages[i + 1].page, std::nullopt);
      EXPECT_EQ(pages[i + 1].section, headings[i].second);
      // A heading part opens with its marks, the title and one blank line before the body.
      EXPECT_TRUE(pages[i + 1].text.starts_with(std::string(headings[i].first) + headings[i].second + "\n\n"))
          << pages[i + 1].text;
    }
    // The body is what LibreOffice itself exports as plain text.
    EXPECT_EQ(flat_text({pages.begin(), pages.begin() + 5}), libreoffice_body());
    // A table row on one line, a cell's two paragraphs on one line within it.
    EXPECT_TRUE(contains(pages[2].text, "\nCanone mensile\t850 €\tgiorno 5\n")) << pages[2].text;
    // The second row, with its cells separated by tabs just like the first.
    EXPECT_TRUE(contains(pages[2].text, "\nSpese condominiali (acqua e riscaldamento)\t120 €\ttrimestrale"));
    // Footnote then endnote after the body, under no heading.
    EXPECT_EQ(pages[5].section, std::nullopt);
    // Footnote and endnote texts are joined in that order. Normalising makes the check ignore the
    // breaks between them.
    EXPECT_EQ(normalize(pages[5].text), "Come da planimetria catastale depositata in comune. Articolo 1352 del codice civile.");
    // Header and footer once, though Word writes a header part per kind of page.
    EXPECT_EQ(pages[6].section, std::nullopt);
    // One header text and one footer text, even though the file holds several header parts.
    EXPECT_EQ(normalize(pages[6].text), "Studio Rossi – Via Roma 1, Milano Documento riservato");
  }
}

// Splits on single spaces, which works only on normalised text. min maps npos to the end, so the
// last word is kept and at steps past size, which ends the loop. "ab c" gives "ab", "c"; an empty
// string gives no words.
std::vector<std::string> words(const std::string& normalized) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < normalized.size();) {
    const auto end = std::min(normalized.find(' ', at), normalized.size());
    out.push_back(normalized.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A template LibreOffice ships: every word of LibreOffice's own plain text, in its order, and
// little else (its plain text leaves out the text of frames, such as «Put your LOGO here»).
TEST(OfficeText, ARealWorldLetterGivesWhatLibreOfficeShows) {
  const fs::path real = fixture("real/Modern_business_letter_sans_serif.ott");
  std::string expected = read_file(real.parent_path() / "Modern_business_letter_sans_serif.txt");
  // Drops the same three leading bytes that libreoffice_body removes, and only when they are
  // there.
  expected.erase(0, expected.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  const auto theirs = words(normalize(expected));
  const auto ours = words(flat_text(extract_ok(real).pages));
  // Greedy subsequence match: a word of ours advances matched only if it equals the next expected
  // word, and extra words of ours are skipped. With theirs "a b" and ours "a x b", matched reaches
  // 2.
  std::size_t matched = 0;
  for (const auto& word : ours) {
    if (matched < theirs.size() && word == theirs[matched]) ++matched;
  }
  // On failure, the message names the first expected word that was never reached in order.
  EXPECT_EQ(matched, theirs.size()) << "first word not found in order: " << (matched < theirs.size() ? theirs[matched] : "");
  // The reference must have at least 100 words, so the match cannot pass on a nearly empty export.
  EXPECT_GE(theirs.size(), 100u);
  // Ours may hold at most 8 words more than the reference, which leaves room for frame text and
  // little else.
  EXPECT_LE(ours.size(), theirs.size() + 8);
}

// A table of contents repeats the headings with page numbers: its entries would compete with
// the parts they point to, so only the headings where they stand are read.
TEST(OfficeText, LeaveOutTheTableOfContents) {
  // Exactly two parts are expected. The table of contents adds no part, and no entry text appears
  // in either part.
  for (const char* name : {"indice.docx", "indice.odt"}) {
    SCOPED_TRACE(name);
    const ExtractedDocument document = extract_ok(fixture(name));
    ASSERT_EQ(document.pages.size(), 2u);
    EXPECT_EQ(document.pages[0].text, "## Premessa\n\nIl verbale riassume la riunione del consiglio.");
    EXPECT_EQ(document.pages[1].text, "## Conclusioni\n\nLa seduta è tolta alle diciotto.");
  }
}

// Chunks take the section of the part they come from and keep its empty page.
TEST(OfficeText, PassagesTakeTheSectionTheyAreUnder) {
  for (const char* name : {"lettera.docx", "lettera.odt"}) {
    SCOPED_TRACE(name);
    const auto chunks = corvia::documents::chunks(extract_ok(fixture(name)));
    // found makes the test fail if no chunk contains the row, so the checks in the loop cannot
    // pass without running.
    bool found = false;
    for (const auto& chunk : chunks) {
      if (!contains(chunk.content, "Canone mensile")) continue;
      found = true;
      EXPECT_EQ(chunk.section, "Canone e pagamenti");
      EXPECT_EQ(chunk.page, std::nullopt);
    }
    EXPECT_TRUE(found);
  }
}

// The same three slides are expected from all three files, whatever tool wrote them.
TEST(OfficeSlides, GiveOnePagePerSlideTitledWithNotesAfterTheText) {
  // pandoc's pptx, and LibreOffice's pptx and odp made from it.
  for (const char* name : {"presentazione-pandoc.pptx", "presentazione.pptx", "presentazione.odp"}) {
    SCOPED_TRACE(name);
    const ExtractedDocument document = extract_ok(fixture(name));
    const auto& pages = document.pages;
    ASSERT_EQ(pages.size(), 3u);
    const char* titles[] = {"Bilancio 2025", "Risultati del trimestre", "Prossimi passi"};
    for (std::size_t i = 0; i < 3; ++i) {
      // page is the slide's 1-based number, and the section is its title.
      EXPECT_EQ(pages[i].page, i + 1);
      EXPECT_EQ(pages[i].section, titles[i]);
    }
    // The title is repeated as the first paragraph of the slide text.
    EXPECT_EQ(pages[0].text, "Bilancio 2025\n\nAssemblea dei soci della cooperativa");
    // The speaker notes come after the slide's own paragraphs, split from them by a blank line.
    EXPECT_EQ(pages[1].text,
              "Risultati del trimestre\n\nVendite di caffè cresciute del 12%\n\nNuovo punto vendita in città\n\n"
              "Ricordare il fornitore di Perugia.");
    // Each table row is its own paragraph, with tabs between the cells.
    EXPECT_EQ(pages[2].text, "Prossimi passi\n\nAttività\tResponsabile\n\nInventario\tGiulia");
    const auto chunks = corvia::documents::chunks(document);
    // Each slide is short enough for one chunk, and that chunk keeps its slide's page and section.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].page, 2u);
    EXPECT_EQ(chunks[1].section, "Risultati del trimestre");
  }
}

// The message is compared in full, because it is the text the user sees.
TEST(OfficeReaders, RefuseAPasswordProtectedDocument) {
  for (const char* name : {"lettera-protetta.docx", "lettera-protetta.odt", "presentazione-protetta.pptx",
                           "presentazione-protetta.odp"}) {
    const DocumentError error = extract_error(fixture(name));
    // Both password-protected pptx and odp files must give the same kind as the text documents.
    EXPECT_EQ(error.kind(), Kind::ProtectedDocument) << name << ": " << error.message();
    EXPECT_EQ(error.message(), "documento protetto da password: non può essere letto") << name;
  }
}

TEST(OfficeReaders, FailADamagedFileWithItsMessage) {
  TempDir dir;
  // The valid docx bytes are cut in half below to make the truncated archive.
  const auto letter = read_file(fixture("lettera.docx"));
  struct Case {
    fs::path path;
    const char* message_start;
  };
  // Only the start of each message is checked, so the detail after it may vary.
  const Case cases[] = {
      // Cut in half: the zip's directory at its end is gone.
      {dir.write("troncato.docx", letter.substr(0, letter.size() / 2)), "documento non leggibile: archivio zip"},
      {dir.write("troncato.odp", read_file(fixture("presentazione.odp")).substr(0, 9000)),
       "documento non leggibile: archivio zip"},
      {dir.write("vuoto.pptx", "PK\x05\x06" + std::string(18, '\0')), "documento non leggibile: "},
      {dir.write("testo.odt", "non sono un documento"), "documento non leggibile: archivio zip"},
      // An OLE2 file without an encrypted package: a Word 97 file named .docx.
      {dir.write("vecchio.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4096, '\0')),
       "documento non leggibile: il file non è un documento docx"},
      {with_entry(dir, fixture("lettera.docx"), "xml-rotto.docx", "word/document.xml",
                  "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"),
       "documento non leggibile: XML non valido"},
      {with_entry(dir, fixture("lettera.odt"), "xml-rotto.odt", "content.xml", "<office:document-content><a></b>"),
       "documento non leggibile: XML non valido"},
      {with_entry(dir, fixture("presentazione.pptx"), "xml-rotto.pptx", "ppt/slides/slide2.xml", "<p:sld>&nessuna;"),
       "documento non leggibile: XML non valido"},
  };
  // Each case must fail, and its message must begin with the expected prefix.
  for (const auto& c : cases) {
    const DocumentError error = extract_error(c.path);
    EXPECT_TRUE(error.message().starts_with(c.message_start)) << c.path.filename() << ": " << error.message();
  }
}

TEST(OfficeReaders, StopAtAPartThatInflatesLikeABomb) {
  TempDir dir;
  // 64 MiB of one letter deflate to about 64 KiB: past the grace size the ratio bound stops it
  // long before the text is held.
  const std::string text(64u << 20, 'a');
  // The same huge run is wrapped as a docx main part and, below, as an odt content part.
  const std::string body = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                           "<w:body><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:body></w:document>";
  const std::string content = "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                              "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
                              "<text:p>" + text + "</text:p></office:text></office:body></office:document-content>";
  // Each bomb replaces the main text part of a copy of a real fixture, so everything else in the
  // package stays valid.
  for (const auto& path : {with_entry(dir, fixture("lettera.docx"), "bomba.docx", "word/document.xml", body),
                           with_entry(dir, fixture("lettera.odt"), "bomba.odt", "content.xml", content)}) {
    // The import's read-ahead expects the bomb to take far more than its size, within the bound.
    const auto estimate = corvia::documents::estimated_reader_memory(path);
    // The estimate must be over 50 times the file size. The test below allows ordinary files at
    // most 40 times, so the two cases stay apart.
    EXPECT_GT(estimate, 50 * fs::file_size(path)) << path.filename();
    // The cap: the file's own bytes plus the most text a reader may hold.
    EXPECT_LE(estimate, fs::file_size(path) + corvia::documents::limits::max_text_bytes) << path.filename();
    // Reading stops with ExpandsTooMuch, and the message names the decompression bomb.
    const DocumentError error = extract_error(path);
    EXPECT_EQ(error.kind(), Kind::ExpandsTooMuch) << path.filename() << ": " << error.message();
    EXPECT_TRUE(contains(error.message(), "bomba di decompressione")) << error.message();
  }
}

TEST(OfficeReaders, AnOrdinaryDocumentIsExpectedToTakeAFewTimesItsSize) {
  for (const char* name : {"lettera.docx", "lettera.odt", "presentazione.pptx", "presentazione.odp"}) {
    // The estimate must be above the file size and at most 40 times it. The bomb test needs more
    // than 50 times, so the two bands do not overlap.
    const auto size = fs::file_size(fixture(name));
    const auto estimate = corvia::documents::estimated_reader_memory(fixture(name));
    EXPECT_GT(estimate, size) << name;
    EXPECT_LE(estimate, 40 * size) << name;
  }
}

TEST(OfficeReaders, ReturnStoppedOnceAStopIsAsked) {
  // The stop is asked before any reading, so each reader must return the stop and no pages.
  std::stop_source source;
  source.request_stop();
  for (const char* name : {"lettera.docx", "lettera.odt", "presentazione.pptx", "presentazione.odp"}) {
    const std::string bytes = read_file(fixture(name));
    // The kind is the extension without its dot: "lettera.docx" gives "docx".
    const std::string kind = fs::path(name).extension().string().substr(1);
    // Calls the reader found for the kind directly, so nothing in extract can catch the stop
    // before the reader sees it.
    const auto* reader = corvia::documents::readers::find_reader(kind);
    ASSERT_NE(reader, nullptr) << kind;
    const auto pages = reader->read({bytes, kind, source.get_token()});
    ASSERT_FALSE(pages.has_value()) << name;
    // The result must be exactly DocumentError::stopped(), not some other failure.
    EXPECT_EQ(pages.error(), DocumentError::stopped()) << name;
  }
}

// A stop asked while a long document is read ends the reading at its next element: the result is
// the stop, not the text. Its 100,000 paragraphs of varied words (they inflate well within the
// ratio) take far longer to read than the moment the stop waits.
TEST(OfficeReaders, StopWhileReadingALongDocument) {
  TempDir dir;
  // The fixed seed makes the generated document the same on every run.
  std::mt19937 random(7);
  const char* words[] = {"canone", "città", "perché", "caffè", "bilancio", "verbale", "fattura", "consegna"};
  std::string body = std::string("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>");
  std::string content = "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>";
  for (int i = 0; i < 100'000; ++i) {
    std::string paragraph;
    // Eight words per paragraph, each with a number from 0 to 999, such as "caffè412 ". The
    // variety keeps the deflate ratio under the bomb bound, so only the stop can end the reading.
    for (int w = 0; w < 8; ++w) paragraph += std::string(words[random() % 8]) + std::to_string(random() % 1000) + " ";
    body += "<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>";
    content += "<text:p>" + paragraph + "</text:p>";
  }
  body += "</w:body></w:document>";
  content += "</office:text></office:body></office:document-content>";
  const std::pair<fs::path, std::string> cases[] = {
      {with_entry(dir, fixture("lettera.docx"), "lungo.docx", "word/document.xml", body), "docx"},
      {with_entry(dir, fixture("lettera.odt"), "lungo.odt", "content.xml", content), "odt"}};
  for (const auto& [path, kind] : cases) {
    const std::string bytes = read_file(path);
    const auto* reader = corvia::documents::readers::find_reader(kind);
    ASSERT_NE(reader, nullptr);
    // A token that is never stopped: the whole document must read, which proves the failure below
    // comes from the stop and not from size or content.
    ASSERT_TRUE(reader->read({bytes, kind, {}}).has_value()) << kind << ": the whole document reads";
    std::stop_source source;
    // source is declared before stopper, so the jthread is joined before source is destroyed, and
    // the reference it captured stays valid.
    std::jthread stopper([&source] {
      // After 20 ms the stop is asked; reading 100,000 paragraphs must take longer than that for
      // the stop to land mid-read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      source.request_stop();
    });
    const auto pages = reader->read({bytes, kind, source.get_token()});
    ASSERT_FALSE(pages.has_value()) << kind;
    EXPECT_EQ(pages.error(), DocumentError::stopped()) << kind;
  }
}

TEST(OfficeReaders, TheirKindsAreTakenByDiscovery) {
  TempDir dir;
  // Each file holds only "x", so discovery must go by extension alone. Upper-case extensions must
  // be taken too.
  for (const char* name : {"a.docx", "b.DOCM", "c.dotx", "d.odt", "e.OTT", "f.pptx", "g.odp"}) dir.write(name, "x");
  const std::vector<fs::path> roots = {dir.path()};
  // All seven files must be found, mixed case included.
  EXPECT_EQ(corvia::documents::collect_supported_files(roots).size(), 7u);
}

// The fuzz corpus (the fixtures' seeds and whatever the fuzzer found) keeps the fuzzer's
// properties in ordinary builds.
TEST(OfficeFuzzCorpus, KeepsTheReadersProperties) {
  const auto corpus = fs::path(CORVIA_SOURCE_DIR) / "fuzz" / "office" / "corpus";
  int replayed = 0;
  // Each file in the corpus is replayed. A returned message names the broken property, and nullopt
  // means all properties held.
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (const auto broken = corvia::fuzz::check_office_invariants(read_file(entry.path()))) {
      ADD_FAILURE() << entry.path().filename() << ": " << *broken;
    }
    ++replayed;
  }
  // An empty corpus fails instead of passing without checking anything.
  EXPECT_GT(replayed, 0);
}

// Declares the w, mc and wps prefixes used by the Word XML built below.
constexpr const char* word_ns =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
    "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"";

// Word's own ways of marking headings and of keeping text that is not the document's: styles
// named in another language, based on a heading, with an outline level; revisions, field codes,
// the fallback copy of a text box; tabs that are tab stops, not text.
TEST(OfficeText, WordHeadingsAndHiddenTextAreReadAsWordShowsThem) {
  TempDir dir;
  // Titolo2 is a heading by its name "heading 2", not by its id. Capitolo is based on Titolo2, so
  // it takes its level. Sezione has outline level 0. Corpo's level 9 marks body text.
  const std::string styles = std::string("<w:styles ") + word_ns + ">" +
      "<w:style w:type=\"paragraph\" w:styleId=\"Titolo2\"><w:name w:val=\"heading 2\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Capitolo\"><w:name w:val=\"Capitolo\"/><w:basedOn w:val=\"Titolo2\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Sezione\"><w:name w:val=\"Sezione\"/><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Corpo\"><w:name w:val=\"Body Text\"/><w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr></w:style>"
      "</w:styles>";
  // The body mixes deletions, insertions, a moved-from run, a page field with its code and cached
  // result, a text box written as choice and fallback, nested tables, a break, a tab stop and a
  // tab.
  const std::string body = std::string("<w:document ") + word_ns + "><w:body>" +
      "<w:p><w:pPr><w:pStyle w:val=\"Sezione\"/></w:pPr><w:r><w:t>Premessa</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"Corpo\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Testo </w:t></w:r>"
      "<w:del><w:r><w:delText>cancellato </w:delText></w:r></w:del><w:ins><w:r><w:t>aggiunto</w:t></w:r></w:ins>"
      "<w:moveFrom><w:r><w:t>spostato</w:t></w:r></w:moveFrom><w:r><w:t xml:space=\"preserve\"> a pagina </w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>7</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"Capitolo\"/></w:pPr><w:r><w:t>Capitolo primo</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr><w:r><w:t>Dettagli</w:t></w:r></w:p>"
      "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>"
      "<w:p><w:r><w:t>Nel riquadro</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>Nel riquadro</w:t></w:r></w:p></w:txbxContent></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r><w:r><w:t>Accanto al riquadro</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Esterna</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>interna A</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>interna B</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:tc>"
      "<w:tc><w:p><w:r><w:t>Ultima</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>Riga uno</w:t></w:r><w:r><w:br/></w:r>"
      "<w:r><w:t>riga due</w:t><w:tab/><w:t>dopo tab</w:t></w:r></w:p>"
      "</w:body></w:document>";
  // The styles go into one copy and the document body into a copy of that copy, so both replaced
  // parts are in the file read.
  const fs::path with_styles = with_entry(dir, fixture("lettera.docx"), "stili.docx", "word/styles.xml", styles);
  const fs::path path = with_entry(dir, with_styles, "parola.docx", "word/document.xml", body);
  const ExtractedDocument document = extract_ok(path);
  ASSERT_GE(document.pages.size(), 3u);
  // Outline level 0 gives "##". Deleted and moved-from text is dropped, inserted text is kept, and
  // the field shows its cached "7" but not its code.
  EXPECT_EQ(document.pages[0].text, "## Premessa\n\nTesto aggiunto a pagina 7");
  EXPECT_EQ(document.pages[0].section, "Premessa");
  // Based on a "heading 2" style, the paragraph gets "###" and a part of its own, with no body.
  EXPECT_EQ(document.pages[1].text, "### Capitolo primo");
  // Direct outline level 2 gives "####". The text box is read once, not twice. Paragraphs of the
  // outer cell join with a space, and tabs split the inner cells. The break becomes '\n', the tab
  // run a tab, and the tab stop definition adds nothing.
  EXPECT_EQ(document.pages[2].text,
            "#### Dettagli\n\nNel riquadro\n\nAccanto al riquadro\n\nEsterna interna A\tinterna B\tUltima\n\n"
            "Riga uno\nriga due\tdopo tab");
  EXPECT_EQ(document.pages[2].section, "Dettagli");
}

// OpenDocument's: tracked deletions, comments, a generated index, the cached number of a
// heading, alt text, compressed white space and text:s, a note called from a table cell.
TEST(OfficeText, OpenDocumentHiddenTextAndSpacesAreReadAsWriterShowsThem) {
  TempDir dir;
  const std::string content =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><office:body><office:text>"
      "<text:tracked-changes><text:changed-region text:id=\"c1\"><text:deletion><text:p>testo cancellato</text:p>"
      "</text:deletion></text:changed-region></text:tracked-changes>"
      "<text:table-of-content text:name=\"Indice\"><text:table-of-content-source><text:index-title-template>Indice"
      "</text:index-title-template></text:table-of-content-source><text:index-body><text:p>Introduzione 1</text:p>"
      "</text:index-body></text:table-of-content>"
      "<text:h text:outline-level=\"1\"><text:number>1.</text:number>Introduzione</text:h>"
      "<text:p>Primo<text:s text:c=\"2\"/>paragrafo<office:annotation><dc:creator>Anna</dc:creator><text:p>un commento"
      "</text:p></office:annotation> con\n   spazi   compressi.</text:p>"
      "<text:p><draw:frame><svg:title>descrizione immagine</svg:title><draw:text-box><text:p>Testo nel riquadro</text:p>"
      "</draw:text-box></draw:frame>Dopo il riquadro</text:p>"
      "<table:table><table:table-row><table:table-cell><text:p>Cella<text:note text:note-class=\"footnote\">"
      "<text:note-citation>1</text:note-citation><text:note-body><text:p>Nota nella cella.</text:p></text:note-body>"
      "</text:note></text:p></table:table-cell><table:covered-table-cell/><table:table-cell><text:p>Fine</text:p>"
      "</table:table-cell></table:table-row></table:table>"
      "</office:text></office:body></office:document-content>";
  // Tracked deletions, the comment, the index, the heading's number and the image title are all
  // left out.
  const ExtractedDocument document = extract_ok(with_entry(dir, fixture("lettera.odt"), "scrittore.odt", "content.xml", content));
  ASSERT_GE(document.pages.size(), 2u);
  // text:s with c="2" gives two spaces. The newline and space runs in the text collapse to one
  // space. The covered cell still counts as a cell, hence the two tabs.
  EXPECT_EQ(document.pages[0].text,
            "## Introduzione\n\nPrimo  paragrafo con spazi compressi.\n\nTesto nel riquadro\n\nDopo il riquadro\n\n"
            "Cella\t\tFine");
  // Outline level 1 gives "##", and the section is the title without its number.
  EXPECT_EQ(document.pages[0].section, "Introduzione");
  // The note called from the table cell goes to its own part after the body.
  EXPECT_EQ(document.pages[1].text, "Nota nella cella.");
}

// The parts form gives a package the readers read, so the fuzzer reaches their XML through it.
TEST(OfficeFuzzCorpus, PartsFormBuildsAReadablePackage) {
  // The input is one leading byte, a part name ending in '\n', then that part's content.
  const std::string parts = std::string(1, '\x03') + "content.xml\n" +
                            "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
                            "<text:h text:outline-level=\"2\">Titolo</text:h><text:p>Testo</text:p>"
                            "</office:text></office:body></office:document-content>";
  // zip_of_parts is given what follows the leading byte, while check_office_invariants below takes
  // the whole input.
  const std::string zip = corvia::fuzz::zip_of_parts(std::string_view(parts).substr(1));
  const auto pages = corvia::documents::readers::read_odt({zip, "odt", {}});
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  ASSERT_EQ(pages->size(), 1u);
  // Outline level 2 gives "###".
  EXPECT_EQ((*pages)[0].text, "### Titolo\n\nTesto");
  EXPECT_EQ(corvia::fuzz::check_office_invariants(parts), std::nullopt);
}

}  // namespace
