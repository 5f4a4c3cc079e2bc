// The rtf and doc readers on the same document as LibreOffice saved it in both formats, against
// LibreOffice's own plain-text export of it; then the cases each format has of its own.

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "documents/readers/doc.hpp"
#include "documents/readers/rtf.hpp"
#include "fixtures.hpp"

namespace {

using corvia::documents::DocumentError;
using corvia::documents::ExtractedPage;
using corvia::documents::readers::ReaderInput;
using corvia::documents::readers::ReaderResult;
using namespace corvia::legacy_tests;
using namespace std::string_view_literals;

ReaderResult read(std::string_view kind, std::string_view bytes, std::stop_token stop = {}) {
  const ReaderInput input{bytes, kind, stop};
  return kind == "rtf" ? corvia::documents::readers::read_rtf(input) : corvia::documents::readers::read_doc(input);
}

class SavedByLibreOffice : public testing::TestWithParam<const char*> {};

// The body's words are LibreOffice's plain-text export's, in its order; the notes, which that
// export leaves out (it keeps their citations), follow in a part of their own.
TEST_P(SavedByLibreOffice, GivesTheTextLibreOfficeExportsWithSectionsAndNotes) {
  const std::string kind = GetParam();
  const auto pages = read(kind, fixture("contratto." + kind));
  ASSERT_TRUE(pages.has_value()) << pages.error().message();

  std::vector<std::optional<std::string>> sections;
  for (const auto& page : *pages) {
    sections.push_back(page.section);
    EXPECT_EQ(page.page, std::nullopt);
  }
  const std::vector<std::optional<std::string>> expected_sections = {
      "Contratto di locazione", "Clausole particolari", "Tabella dei pagamenti", "Firme", std::nullopt};
  ASSERT_EQ(sections, expected_sections);
  // Each part starts with its heading as a Markdown heading line of its level.
  EXPECT_TRUE((*pages)[0].text.starts_with("## Contratto di locazione\n"));
  EXPECT_TRUE((*pages)[1].text.starts_with("### Clausole particolari\n"));
  EXPECT_TRUE((*pages)[2].text.starts_with("#### Tabella dei pagamenti\n"));
  EXPECT_TRUE((*pages)[3].text.starts_with("## Firme\n"));

  std::string body;
  for (std::size_t i = 0; i + 1 < pages->size(); ++i) body += (*pages)[i].text + "\n";
  std::string reference = fixture("contratto.txt");
  if (reference.starts_with("\xEF\xBB\xBF")) reference.erase(0, 3);
  // The export writes the list's bullets and the endnote's citation «i» (digits play no part).
  for (std::size_t at; (at = reference.find("•")) != std::string::npos;) reference.erase(at, 3);
  reference.replace(reference.find("Perugia.i"), 9, "Perugia.");
  EXPECT_EQ(words(body), words(reference));

  // Tables row by row, cells apart; a soft line break stays a line break.
  EXPECT_NE(body.find("\nMese\tImporto\tPagato\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nFebbraio\t500 €\tsì\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Prima riga\nseconda riga"), std::string::npos) << body;
  // A field gives its result (the page number), not its code (PAGE).
  EXPECT_EQ(body.find("PAGE"), std::string::npos);
  EXPECT_NE(body.find("pagina 1."), std::string::npos) << body;
  // Greek and Cyrillic, which Windows-1252 cannot hold.
  EXPECT_NE(body.find("Ελληνικά"), std::string::npos);
  EXPECT_NE(body.find("русский текст"), std::string::npos);

  EXPECT_EQ(pages->back().text,
            "Nota a piè di pagina: vedi l'articolo 1571 del codice civile.\nNota di chiusura: copia per il conduttore.");
}

INSTANTIATE_TEST_SUITE_P(Formats, SavedByLibreOffice, testing::Values("rtf", "doc"));

TEST(Readers, StopWhenAsked) {
  std::stop_source source;
  source.request_stop();
  for (const char* kind : {"rtf", "doc"}) {
    const auto pages = read(kind, fixture(std::string("contratto.") + kind), source.get_token());
    ASSERT_FALSE(pages.has_value()) << kind;
    EXPECT_EQ(pages.error(), DocumentError::stopped()) << kind;
  }
}

// --- RTF ------------------------------------------------------------------------------------

std::string rtf_text(std::string_view rtf) {
  const auto pages = read("rtf", rtf);
  if (!pages) return "ERROR: " + pages.error().message();
  return joined(*pages);
}

// Small documents written for one rule of the format each: code pages, escapes, destinations.
TEST(Rtf, DecodesCodePagesEscapesAndSkipsWhatIsNotText) {
  struct Case {
    const char* what;
    std::string_view rtf;
    std::string_view text;
  };
  const Case cases[] = {
      {"document code page", R"({\rtf1\ansi\ansicpg1252 caff\'e8 citt\'e0\par})", "caffè città\n"},
      {"a font's character set (Cyrillic)",
       R"({\rtf1\ansi{\fonttbl{\f0 Times;}{\f1\fcharset204 Arial;}}\f1 \'cf\'f0\'e8\'e2\'e5\'f2\f0  caff\'e8\par})",
       "Привет caffè\n"},
      {"document code page 1251", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2\par})", "Привет\n"},
      {"double-byte code page (Shift JIS)", R"({\rtf1\ansi{\fonttbl{\f0\fcharset128 MS Mincho;}}\f0 \'93\'fa\'96\'7b\par})",
       "日本\n"},
      {"Mac Roman", R"({\rtf1\mac caf\'8e\par})", "café\n"},
      {"\\u with its one stand-in", R"({\rtf1 perch\u233\'e9 s\u236?\par})", "perché sì\n"},
      {"\\uc2: two stand-ins", R"({\rtf1\uc2\u8364 EU 1\par})", "€ 1\n"},
      {"\\uc0: none", R"({\rtf1\uc0\u8364 1\par})", "€1\n"},
      {"negative \\u", R"({\rtf1\u-30050?\par})", "語\n"},
      {"surrogate pair", R"({\rtf1\u-10179?\u-8704?\par})", "😀\n"},
      {"a \\uc scope ends with its group", R"({\rtf1{\uc2\u233 xx}\u233 y\par})", "éé\n"},
      {"field result, not code", R"({\rtf1 p. {\field{\*\fldinst { PAGE }}{\fldrslt {7}}}\par})", "p. 7\n"},
      {"hidden text", R"({\rtf1 a{\v nascosto}b \v x\v0 c\par})", "ab c\n"},
      {"picture and unknown destinations",
       R"({\rtf1 a{\pict\pngblip 89504e47}{\*\unknown zz}{\*\shppict xx}b\par})", "ab\n"},
      {"binary data, braces included", "{\\rtf1 a\\bin3 {}}b\\par}", "ab\n"},
      {"escaped symbols", R"({\rtf1 \{x\} \\ a\~b\emdash c\par})", "{x} \\ a\u00A0b—c\n"},
      {"header and footer left out", R"({\rtf1{\header intestazione}{\footer pagina}corpo\par})", "corpo\n"},
      {"groups left open at the end", R"({\rtf1 testo {\b non chiuso)", "testo non chiuso\n"},
      {"heading from the style sheet",
       R"({\rtf1{\stylesheet{\s0 Normal;}{\s1\outlinelevel0 Titolo principale;}{\s2 heading 2;}}{\pard\s1 Capitolo\par}{\pard\s2 Parte\par}{\pard\s0 Testo\par}})",
       "## Capitolo\n### Parte\nTesto\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_text(c.rtf), c.text) << c.what;
}

TEST(Rtf, RefusesWhatIsNoRtfOrBreaksItsBounds) {
  struct Case {
    const char* what;
    std::string rtf;
    std::string message;
  };
  const Case cases[] = {
      {"not RTF", "Caro Mario, ti scrivo", "documento non leggibile: il file non è in formato RTF"},
      {"empty", "", "documento non leggibile: il file non è in formato RTF"},
      {"binary data past the end", "{\\rtf1 a\\bin999 xx}",
       "documento non leggibile: dati binari (\\bin) oltre la fine del file"},
      {"groups nested too deep", "{\\rtf1 " + std::string(5000, '{') + "x" + std::string(5000, '}') + "}",
       "documento non leggibile: gruppi annidati oltre 1000 livelli"},
  };
  for (const auto& c : cases) {
    const auto pages = read("rtf", c.rtf);
    ASSERT_FALSE(pages.has_value()) << c.what;
    EXPECT_EQ(pages.error().message(), c.message) << c.what;
  }
}

// --- doc ------------------------------------------------------------------------------------

// The offset of the FIB in a LibreOffice .doc: the WordDocument stream starts on a sector
// boundary of the compound file with the FIB's signature.
std::size_t fib_offset(const std::string& doc) {
  for (std::size_t at = 512; at + 2 <= doc.size(); at += 512) {
    if (doc.compare(at, 2, "\xEC\xA5") == 0) return at;
  }
  return std::string::npos;
}

TEST(Doc, EncryptedDocumentsAreRefusedAsProtected) {
  const auto saved = read("doc", fixture("contratto-protetto.doc"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), DocumentError::protected_document());
  EXPECT_EQ(saved.error().message(), "documento protetto da password: non può essere letto");

  // The obfuscation flag (fObfuscated, XOR with a password's key) too.
  std::string doc = fixture("contratto.doc");
  const std::size_t fib = fib_offset(doc);
  ASSERT_NE(fib, std::string::npos);
  doc[fib + 0x0B] = static_cast<char>(static_cast<unsigned char>(doc[fib + 0x0B]) | 0x80);
  const auto obfuscated = read("doc", doc);
  ASSERT_FALSE(obfuscated.has_value());
  EXPECT_EQ(obfuscated.error(), DocumentError::protected_document());
}

// A fast-saved document (fComplex) keeps its text in pieces out of file order; the piece table
// reads it all the same.
TEST(Doc, FastSavedFlagReadsThroughThePieceTable) {
  std::string doc = fixture("contratto.doc");
  const std::size_t fib = fib_offset(doc);
  ASSERT_NE(fib, std::string::npos);
  const auto plain = read("doc", doc);
  doc[fib + 0x0A] = static_cast<char>(static_cast<unsigned char>(doc[fib + 0x0A]) | 0x04);
  const auto fast_saved = read("doc", doc);
  ASSERT_TRUE(plain.has_value() && fast_saved.has_value());
  EXPECT_EQ(*fast_saved, *plain);
}

TEST(Doc, RtfNamedDocIsReadAsRtf) {
  const auto as_doc = read("doc", fixture("contratto.rtf"));
  const auto as_rtf = read("rtf", fixture("contratto.rtf"));
  ASSERT_TRUE(as_doc.has_value()) << as_doc.error().message();
  EXPECT_EQ(*as_doc, *as_rtf);
}

TEST(Doc, DamagedFilesFailWithTheirMessage) {
  const std::string doc = fixture("contratto.doc");
  const std::size_t fib = fib_offset(doc);
  ASSERT_NE(fib, std::string::npos);
  const auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string copy = doc;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"not a compound file", "Lettera di dimissioni, 3 marzo",
       "documento non leggibile: il contenitore OLE2 è danneggiato o il file non è un documento Word 97-2003"},
      {"a docx named .doc", std::string("PK\x03\x04 rest of a zip"sv),
       "documento non leggibile: il file è un documento Word recente (docx) con l'estensione .doc"},
      {"truncated to its first sectors", doc.substr(0, 2048),
       "documento non leggibile: il contenitore OLE2 è danneggiato o il file non è un documento Word 97-2003"},
      // The directory's first sector pointed past the end of the file.
      {"broken OLE directory", patched(0x30, "\xFF\xFF\xFF\x7F"sv),
       "documento non leggibile: il contenitore OLE2 è danneggiato o il file non è un documento Word 97-2003"},
      {"bad FIB signature", patched(fib, "\x00\x00"sv),
       "documento non leggibile: l'intestazione del documento (FIB) non è valida"},
      {"Word 95", patched(fib + 2, "\x68\x00"sv),
       "documento non leggibile: formato Word 6.0/95 non supportato: salvalo come Word 97-2003 o successivo"},
      // lcbClx (the FIB's 34th fc/lcb pair, at 0x1A6) made larger than the table stream.
      {"piece table past its stream", patched(fib + 0x1A6, "\x00\x00\x00\x10"sv),
       "documento non leggibile: la tabella dei pezzi (Clx) va oltre la fine del flusso"},
  };
  for (const auto& c : cases) {
    const auto pages = read("doc", c.bytes);
    ASSERT_FALSE(pages.has_value()) << c.what;
    EXPECT_EQ(pages.error().message(), c.message) << c.what;
  }
}

}  // namespace

namespace {

// Files written by Word for Mac, with the text another extractor's tests expect of them.
TEST(RealWorld, WordForMacFilesGiveTheirExpectedText) {
  for (const char* kind : {"doc", "rtf"}) {
    const std::string name = std::string("real/textract-raw_text.") + kind;
    const auto pages = read(kind, fixture(name));
    ASSERT_TRUE(pages.has_value()) << name << ": " << pages.error().message();
    EXPECT_EQ(words(joined(*pages)), words(fixture(name + ".txt"))) << name;
    EXPECT_NE(joined(*pages).find("Sample text is hard. That is where http://hipsum.co comes in handy.\n"),
              std::string::npos);
  }
}

}  // namespace
