/*
 * Tests the document extractor: path checks, text reading, error kinds with their Italian
 * messages, the size limit, hashing, stopping and white-space folding. Each test writes its files
 * into a TempDir, calls extract on them and checks either the ExtractedPage result or the
 * DocumentError. The size-limit test gets files of about 100 MB from sparse_file without writing
 * that many bytes. The text tests also show that the hash is taken over the raw bytes, not over
 * the text that is read.
 */
#include "documents/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvia::documents::DocumentError;
using corvia::documents::ExtractedPage;
using corvia::documents::extract;
using corvia::documents::max_file_size;
using corvia::documents::normalize;
using corvia::documents::sha256_hex;
using corvia::testing::TempDir;
using Kind = DocumentError::Kind;

namespace {

// A file of `size` bytes made by ftruncate (a hole, so it costs no disk), with `tail`
// written at its very end.
fs::path sparse_file(const TempDir& dir, const std::string& name, std::uint64_t size, std::string_view tail) {
  const fs::path path = dir.path() / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // The tail is written at offset size minus its length, so the file stays exactly `size` bytes
  // long: for 104857600 and "fine" it goes at 104857596. The tail must not be longer than `size`.
  EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  return path;
}

TEST(DocumentErrorMessage, IsTheItalianTextOfEachVariant) {
  // Each factory is paired with the full message it must give. unsupported_format("") shows that
  // the prefix and colon stay even when the detail is empty.
  const std::pair<DocumentError, const char*> cases[] = {
      {DocumentError::invalid_path(), "percorso non valido"},
      {DocumentError::unsupported_format("jpg"), "formato non supportato: jpg"},
      {DocumentError::unsupported_format(""), "formato non supportato: "},
      {DocumentError::too_large(), "file troppo grande (limite 100 MB)"},
      {DocumentError::cloud_only(), "il file è presente solo nel cloud: scaricalo sul Mac e riprova"},
      {DocumentError::read_failed(std::make_error_code(std::errc::permission_denied)),
       "lettura del file non riuscita: Permission denied"},
      {DocumentError::pdf_failed("pagina danneggiata"), "estrazione PDF non riuscita: pagina danneggiata"},
      {DocumentError::spreadsheet_failed("Cannot detect file format"),
       "lettura del foglio di calcolo non riuscita: Cannot detect file format"},
      {DocumentError::no_text(), "il documento non contiene testo estraibile"},
      {DocumentError::document_failed("archivio zip danneggiato"), "documento non leggibile: archivio zip danneggiato"},
      {DocumentError::protected_document(), "documento protetto da password: non può essere letto"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
}

TEST(Extract, RefusesWhatIsNotAnAbsolutePathToARegularFile) {
  TempDir dir;
  const fs::path file = dir.write("nota.md", "testo");
  const fs::path folder = dir.mkdir("cartella.md");
  // A named pipe is a path that exists but is not a regular file. ASSERT stops the test if it
  // cannot be made, since a case below names it.
  ASSERT_EQ(::mkfifo((dir.path() / "tubo.md").c_str(), 0600), 0);
  const fs::path link_to_folder = dir.symlink(folder, "link-cartella.md");
  const fs::path broken_link = dir.symlink(dir.path() / "manca.md", "rotto.md");
  // None of these may name a regular file by an absolute path. The cases are a relative name, a
  // missing file, a directory, a pipe, a link to a directory, a dangling link, and a regular file
  // followed by a trailing slash.
  const fs::path cases[] = {
      "nota.md",
      file.lexically_relative(fs::current_path()),  // names the file, but relatively
      dir.path() / "manca.md",
      folder,
      dir.path() / "tubo.md",
      link_to_folder,
      broken_link,
      fs::path(file.native() + "/"),
  };
  for (const auto& path : cases) {
    const auto result = extract(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), DocumentError::invalid_path()) << path;
    EXPECT_EQ(result.error().message(), "percorso non valido");
  }
}

TEST(Extract, ReadsTextKindsAsOneTrimmedPageKeepingInnerLayout) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind;
    std::string text;
  };
  // Every case gives one page with no page number. Only the ends are trimmed: "\n\n# Titolo\r\n\n
  // riga  due\t\n\n" loses its two leading newlines and its trailing tab and newlines, while the
  // inner "\r\n" and the doubled spaces stay.
  const std::vector<Case> cases = {
      {"nota.md", "\n\n# Titolo\r\n\n  riga  due\t\n\n", "md", "# Titolo\r\n\n  riga  due"},
      {"NOTE.Markdown", "ciao", "markdown", "ciao"},
      {"dati.CSV", "a,b\n1,2\n", "csv", "a,b\n1,2"},
      {"dati.tsv", "a\tb\n", "tsv", "a\tb"},
      // In a UTF-8 file, stray bytes become U+FFFD, one per maximal invalid subpart.
      {"rotto.txt", "caffè città perché \xff\xfe ok \xe2\x82", "txt", "caffè città perché \uFFFD\uFFFD ok \uFFFD"},
      // A file written in Windows-1252 or UTF-16 keeps its accented letters.
      {"windows.txt", "caff\xe8 citt\xe0 perch\xe9\r\n", "txt", "caffè città perché"},
      {"unicode.txt", std::string("\xFF\xFE" "c\0i\0t\0t\0\xE0\0\r\0\n\0", 16), "txt", "città"},
      // A byte-order mark is not white space and stays; Unicode spaces are trimmed.
      {"bom.txt", "\xEF\xBB\xBF" "ciao\u00A0\u3000", "txt", "\xEF\xBB\xBF" "ciao"},
      // NUL is text, not white space.
      {"nul.txt", std::string("\0a\0", 3), "txt", std::string("\0a\0", 3)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto result = extract(dir.write(c.name, c.bytes));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->kind, c.kind) << c.name;
    EXPECT_EQ(result->pages, (std::vector<ExtractedPage>{{std::nullopt, c.text}})) << c.name;
    EXPECT_FALSE(result->used_ocr);
    // For rotto.txt the hash covers the bytes 0xff 0xfe, not the U+FFFD that replaced them in the
    // text.
    EXPECT_EQ(result->hash, sha256_hex(c.bytes)) << "hash of the bytes, not of the text: " << c.name;
  }
}

TEST(Extract, ReportsFormatAndContentFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    std::string detail;
  };
  // An empty or all-white-space file gives NoText with an empty detail. UnsupportedFormat carries
  // the lowercased extension as its detail: "JPG" becomes "jpg". The detail is empty when there is
  // no extension, when the name is only ".md", or when the extension holds a non-UTF-8 byte.
  const std::vector<Case> cases = {
      {"vuoto.txt", "", Kind::NoText, ""},
      {"spazi.md", "   \n\n\t \r\n\u00A0\u2003\u3000\u2028\n", Kind::NoText, ""},
      {"foto.JPG", "\xff\xd8\xff", Kind::UnsupportedFormat, "jpg"},
      {"LEGGIMI", "testo", Kind::UnsupportedFormat, ""},
      {".md", "testo", Kind::UnsupportedFormat, ""},
      {"nome.t\xffxt", "testo", Kind::UnsupportedFormat, ""},
      // Content is never sniffed: the extension alone picks the reader, which refuses.
      {"finto.pdf", "solo testo", Kind::PdfFailed, {}},
      {"finto.xlsx", "a,b\n1,2\n", Kind::SpreadsheetFailed, {}},
      {"finto.ODS", "a,b\n1,2\n", Kind::SpreadsheetFailed, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto result = extract(dir.write(c.name, c.bytes));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
    // The detail of PdfFailed and SpreadsheetFailed is the reader's own text, so only its kind is
    // compared.
    if (c.kind != Kind::PdfFailed && c.kind != Kind::SpreadsheetFailed) {
      EXPECT_EQ(result.error().detail(), c.detail) << c.name;
    }
  }
}

TEST(Extract, FollowsASymbolicLinkToARegularFile) {
  TempDir dir;
  const fs::path file = dir.write("vero.txt", "contenuto");
  const auto direct = extract(file);
  const auto through_link = extract(dir.symlink(file, "link.txt"));
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(through_link.has_value());
  // Both names end in ".txt" and point at the same bytes, so the whole result must match, kind and
  // hash included.
  EXPECT_EQ(*direct, *through_link);
}

TEST(Extract, AcceptsExactlyOneHundredMebibytesAndRefusesOneByteMore) {
  TempDir dir;
  // 104857600 is 100 × 1024 × 1024, the limit that the message calls 100 MB.
  ASSERT_EQ(max_file_size, 104857600u);
  const fs::path limit = sparse_file(dir, "limite.md", 104857600, "fine");
  const auto accepted = extract(limit);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  ASSERT_EQ(accepted->pages.size(), 1u);
  // The hole reads as NUL bytes, and NUL is not trimmed (see nul.txt above), so the page keeps all
  // 104857600 bytes.
  EXPECT_EQ(accepted->pages[0].text.size(), 104857600u);
  EXPECT_TRUE(accepted->pages[0].text.ends_with("fine"));

  const auto refused = extract(sparse_file(dir, "oltre.md", 104857601, "fine"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "file troppo grande (limite 100 MB)");
  // The size is checked before the format.
  const auto refused_jpg = extract(sparse_file(dir, "oltre.jpg", 104857601, "x"));
  ASSERT_FALSE(refused_jpg.has_value());
  EXPECT_EQ(refused_jpg.error().kind(), Kind::TooLarge);
}

TEST(Extract, HashIsTheStandardSha256OfTheBytes) {
  // These are the known SHA-256 digests of the empty string and of "abc", in lowercase hex.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  const auto known = extract(dir.write("abc.txt", "abc"));
  // A different folder, name and extension with the same bytes must give the same hash, so the
  // hash depends on the content alone.
  const auto same = extract(dir.write("altro/copia.md", "abc"));
  const auto changed = extract(dir.write("diverso.txt", "abd"));
  ASSERT_TRUE(known && same && changed);
  EXPECT_EQ(known->hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(same->hash, known->hash);
  EXPECT_NE(changed->hash, known->hash);
}

TEST(Extract, GivesUpOnceStopIsRequested) {
  TempDir dir;
  const fs::path file = dir.write("nota.md", "testo");
  std::stop_source source;
  // A token that has not been stopped changes nothing: the same file is read as usual.
  ASSERT_TRUE(extract(file, source.get_token()).has_value());
  source.request_stop();
  const auto result = extract(file, source.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DocumentError::stopped());
  // A stop is reported as a read failure whose detail is "estrazione annullata".
  EXPECT_EQ(result.error().message(), "lettura del file non riuscita: estrazione annullata");
}

TEST(Normalize, FoldsEveryRunOfUnicodeWhiteSpaceToOneSpace) {
  // Runs of White_Space are folded to one space and the ends are dropped. U+0085, U+2028 and
  // U+2029 count as white space, while U+200B does not.
  const std::pair<const char*, const char*> cases[] = {
      {"  a\n\n b\tc  ", "a b c"},
      {"", ""},
      {" \n\t\r\f\v ", ""},
      {"x\u00A0y\u2003\u2003z\u3000", "x y z"},
      {"riga\u0085nuova\u2028e\u2029fine", "riga nuova e fine"},
      {"a\u200Bb", "a\u200Bb"},  // zero width space is not White_Space
      {"è  à\r\n\r\nù", "è à ù"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize(input), expected) << input;
}

}  // namespace
