// The PDF chain, route by route, with real child processes: the real pdftotext, pdftoppm,
// tesseract and OCR helper on generated and real PDFs, and small shell scripts standing in
// for them where a test needs a program to fail, to leave a mark, or to name its images.

#include "documents/pdf.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "documents/pdf_poppler.hpp"
#include "support/error_rate.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace corvia::documents {
// Readable failures: the page numbers and texts, not the bytes of the objects.
static void PrintTo(const ExtractedPage& page, std::ostream* out) {
  *out << "{" << (page.page ? std::to_string(*page.page) : "-") << ", \"" << page.text << "\"}";
}
// gtest finds PrintTo by argument-dependent lookup, so both overloads must sit in the namespace of
// the types they print; the page list goes through PrintToString, which reuses the page overload
// above.
static void PrintTo(const PdfExtraction& extraction, std::ostream* out) {
  *out << "{pages: " << ::testing::PrintToString(extraction.pages) << ", used_ocr: " << extraction.used_ocr << "}";
}
}  // namespace corvia::documents

namespace fs = std::filesystem;
using corvia::documents::command_path;
using corvia::documents::decode_native_extraction;
using corvia::documents::DocumentError;
using corvia::documents::ExtractedPage;
using corvia::documents::extract_pdf;
using corvia::documents::extract_pdf_with_ocr;
using corvia::documents::page_number;
using corvia::documents::PdfChain;
using corvia::documents::PdfExtraction;
using corvia::documents::poppler_page_texts;
using corvia::documents::standard_search_folders;
using corvia::documents::text_pages;
using corvia::testing::read_file;
using corvia::testing::TempDir;
using Kind = DocumentError::Kind;
using Pages = std::vector<ExtractedPage>;

namespace {

// The two text pages of text-blank-middle.pdf, as every reader must give them once folded.
const std::string page_one_text =
    "La città si sveglia presto: alle sei il fornaio è già al lavoro e il caffè profuma la piazza. "
    "Perché la biblioteca resta chiusa il lunedì? Così si riordinano i volumi arrivati in settimana. "
    "Il treno per Bologna partirà dal binario tre con un ritardo di venti minuti.";
// Page 2 of that fixture is blank and has no constant: the tests expect pages 1 and 3 back with
// their own numbers, leaving a gap rather than renumbering.
const std::string page_three_text =
    "Più di metà degli studenti ha scelto il corso di storia dell'arte medievale. "
    "Nel cortile della scuola c'è un albero di limoni che dà frutti tutto l'anno. "
    "Giovedì la commissione esaminerà le domande pervenute entro la fine di novembre.";

// The detail the OCR route is expected to give when pdftoppm or tesseract cannot be found; tests
// compare it after the "estrazione PDF non riuscita: " prefix.
const std::string no_ocr_engine = "PDF scansionato senza testo; motore OCR non disponibile";

// What a PDF reader told of its pages, one string per report: "pages N", "page K", "scan K",
// "ocr K" (the helper's own words, so the helper route reads back as it spoke).
class PageRecorder final : public corvia::documents::PageProgress {
 public:
  // A count of 0 is recorded like any other, matching the relay case "pages 0".
  void page_count(std::uint64_t pages) noexcept override { add("pages " + std::to_string(pages)); }
  // Recorded as "scan K": a page the reader will send to recognition.
  void needs_ocr(std::uint64_t page) noexcept override { add("scan " + std::to_string(page)); }
  // The flag alone picks the word, so the built-in route's pages read "page K" and recognised ones
  // read "ocr K".
  void page_done(std::uint64_t page, bool recognised) noexcept override {
    add((recognised ? "ocr " : "page ") + std::to_string(page));
  }
  // Returns a copy taken under the mutex, so the caller's vector stays fixed even if reports keep
  // arriving.
  std::vector<std::string> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  // Every override funnels through here, so the mutex guards each push onto told_.
  void add(std::string report) {
    std::lock_guard lock(mutex_);
    told_.push_back(std::move(report));
  }
  // Guards told_ against reports from one thread and told() from another.
  std::mutex mutex_;
  std::vector<std::string> told_;
};

// A PDF written by the fixture scripts at build time.
fs::path fixture(const std::string& name) {
  // The path is built and returned even when the EXPECT fails, so the test goes on and the later
  // read shows where it stops.
  const fs::path path = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / name;
  EXPECT_TRUE(fs::is_regular_file(path)) << path << " is missing: build the target corvia_fixtures";
  return path;
}

// Files kept in the source tree, not generated by the build, so there is no existence check here.
fs::path real_pdf(const std::string& name) {
  return fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "pdf-real" / name;
}

// Trimming drops the file's trailing newline so it does not count as an error in
// character_error_rate.
std::string expected_text(const std::string& name) { return corvia::text::trim(read_file(fixture(name))); }

// An executable shell script at `path` (folders made on the way).
fs::path script(const fs::path& path, const std::string& body, fs::perms mode = fs::perms(0755)) {
  // The shebang and a final newline wrap the body, so bodies can be one command or several lines
  // joined with "\n".
  corvia::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  // Set after writing; tests pass 0644 to make a regular file that is found but cannot be
  // executed.
  fs::permissions(path, mode);
  return path;
}

// A folder holding symbolic links to the real programs named (from /usr/bin).
fs::path program_folder(const TempDir& dir, const std::string& name, const std::vector<std::string>& programs) {
  // Holding only the named programs lets a test hide the rest; a folder with only pdftotext, say,
  // leaves the OCR route without pdftoppm.
  const fs::path folder = dir.mkdir(name);
  for (const auto& program : programs) {
    const fs::path real = fs::path("/usr/bin") / program;
    EXPECT_TRUE(fs::is_regular_file(real)) << real << " is needed (poppler-utils, tesseract-ocr)";
    // Throws if the link already exists, so each name may appear once per folder.
    fs::create_symlink(real, folder / program);
  }
  return folder;
}

// progress is left at its default; tests that listen set it afterwards. An empty temp_root is what
// PdfChain::standard() gives too.
PdfChain chain_of(std::vector<fs::path> helpers, std::vector<fs::path> folders, fs::path temp_root = {}) {
  return PdfChain{.helper_places = std::move(helpers), .search_folders = std::move(folders), .temp_root = std::move(temp_root)};
}

// The default stop token can never be stopped, so only tests that pass their own token can
// interrupt the chain.
std::expected<PdfExtraction, DocumentError> read_pdf(const fs::path& pdf, const PdfChain& chain,
                                                     std::stop_token stop = {}) {
  // A path that is not a regular file passes empty bytes, letting tests use placeholder PDFs whose
  // content only the fake programs ever see.
  const std::string bytes = fs::is_regular_file(pdf) ? read_file(pdf) : std::string();
  return extract_pdf(pdf, bytes, stop, chain);
}

// A missing file gives no lines, which the tesseract-log checks count as zero runs.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  const std::string all = read_file(file);
  for (std::size_t start = 0; start < all.size();) {
    // find returns npos when no newline is left; min turns that into the end. For "a\nb\n": "a"
    // from 0 to 1, then "b" from 2 to 3, then start is 4, equal to the size, so no empty last line
    // is added; "a\n\nb" gives "a", "", "b".
    const auto end = std::min(all.find('\n', start), all.size());
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// False when the folder is gone, so a pass also shows the temporary root itself was left in place.
bool is_empty_folder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

double character_error_rate(const std::string& expected, const std::string& actual) {
  // The shared helper takes the actual text first; this wrapper takes the expected text first, as
  // the call sites here read.
  return corvia::testing::character_error_rate(actual, expected);
}

// Pages recognised from scan-italian.pdf (or another scan with <name>-N.txt beside it): every
// page present, in order, each within 5% of the text that was drawn.
void expect_scan_read(const PdfExtraction& extraction, const std::string& name, std::uint64_t page_count) {
  // Only the helper and OCR routes use this, so the OCR flag must be set.
  EXPECT_TRUE(extraction.used_ocr);
  // ASSERT returns from this helper only, skipping the page loop when the count is wrong; the
  // calling test goes on.
  ASSERT_EQ(extraction.pages.size(), page_count);
  for (std::uint64_t n = 1; n <= page_count; ++n) {
    const auto& page = extraction.pages[n - 1];
    // Page numbers run from 1, so the scan must come back with no gaps.
    EXPECT_EQ(page.page, n);
    // The expected texts are the build's files name-1.txt, name-2.txt and so on, one per page.
    const std::string expected = expected_text(name + "-" + std::to_string(n) + ".txt");
    EXPECT_LT(character_error_rate(expected, page.text), 0.05) << "page " << n << ": " << page.text;
    // Folding has to have turned line breaks into spaces on the recognised page too.
    EXPECT_EQ(page.text.find('\n'), std::string::npos);
  }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The optional tells an unset variable apart from one set to an empty string, so the destructor
  // can restore either exactly.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Unsets when there was no old value, rather than leaving an empty variable behind.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying would restore the old value twice, from two destructors; both copy operations are
  // deleted.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Requests a stop as soon as `pid_file` appears: the program under test has started and is
// blocked. Returns the pid it wrote.
class StopWhenStarted {
 public:
  // The watcher polls every 10 ms; it waits for the trailing newline that echo writes last, so a
  // pid still being written is never parsed, and it stops through source_, a stop source separate
  // from its own jthread token.
  explicit StopWhenStarted(fs::path pid_file)
      : watcher_([this, pid_file = std::move(pid_file)](std::stop_token mine) {
          while (!mine.stop_requested()) {
            if (fs::exists(pid_file)) {
              const std::string text = read_file(pid_file);
              if (!text.empty() && text.back() == '\n') {
                pid_ = std::stoi(text);
                // This is the token handed to read_pdf, so the stop reaches the chain while its
                // program is blocked in sleep.
                source_.request_stop();
                return;
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  // Call before starting the read; the token turns stopped once the pid file is complete.
  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }
  // Blocks until the watcher has seen the pid file and stopped the source; tests call it only
  // after read_pdf has returned.
  [[nodiscard]] int pid() {
    watcher_.join();
    return pid_;
  }

 private:
  // Declared before watcher_, so it exists before the thread starts and outlives it; the jthread,
  // destroyed first, requests its own stop and joins.
  std::stop_source source_;
  // Stays -1 if the file never appeared; process_gone then reports false.
  int pid_ = -1;
  // Last member: its lambda uses source_ and pid_, which must already be constructed.
  std::jthread watcher_;
};

// Signal 0 only checks whether the process exists; ESRCH means no such process. pid > 0 keeps -1
// and 0, which kill treats as process groups, from counting.
bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A helper script that answers `json` on standard output.
std::string answer(const std::string& json) { return "cat <<'EOF'\n" + json + "\nEOF"; }

// ---------------------------------------------------------------------------------------
// The pieces the chain is made of.

TEST(PageNumber, ReadsTheDigitsAfterTheLastHyphenOfTheName) {
  // The rules the cases pin down: the last extension is cut, the digits after the last hyphen are
  // read (the whole stem when there is none), at most one leading '+' is allowed, only ASCII
  // digits count, and anything else, including a value past the uint64 maximum, gives 0.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"pagina-07.jpg", 7},
      {"pagina-1.jpg", 1},
      {"/tmp/corvia-pdf-abc123/pagina-10.jpg", 10},
      {"pagina.jpg", 0},
      {"pagina-.jpg", 0},
      {"pagina-+5.jpg", 5},
      {"pagina-++5.jpg", 0},
      {"pagina-+.jpg", 0},
      {"pagina--5.jpg", 5},       // the last hyphen counts, not a minus sign
      {"pagina-5a.jpg", 0},
      {"pagina- 5.jpg", 0},
      {"pagina-0x1f.jpg", 0},
      {"pagina-\u0663.jpg", 0},   // ARABIC-INDIC DIGIT THREE is not a decimal digit here
      {"pagina-1.tar.jpg", 0},    // only the last extension goes: "1.tar" is not a number
      {"pagina-3", 3},            // no extension at all
      {"12.jpg", 12},             // no hyphen: the whole name
      {"pagina-18446744073709551615.jpg", std::numeric_limits<std::uint64_t>::max()},
      {"pagina-18446744073709551616.jpg", 0},
      {"pagina-99999999999999999999999.jpg", 0},
      {"pagina-\xff" "3.jpg", 0},
      {"pag\xc3ina-3.jpg", 0},    // not UTF-8 anywhere in the name
      {"pagina-3.\xff", 3},       // the extension that is cut off may be anything
  };
  // Each failing name is streamed after the comparison so the report shows which case broke.
  for (const auto& [name, number] : cases) EXPECT_EQ(page_number(name), number) << name;
}

TEST(TextPages, NumbersPagesByFormFeedsAndLeavesBlankOnesOut) {
  // Each form feed ends a page; white space, including no-break and ideographic spaces, collapses
  // to single spaces; pages that end up empty are dropped but keep their numbers. "\f\fterza" is
  // page 3; invalid bytes become U+FFFD.
  const std::pair<std::string, Pages> cases[] = {
      {"uno\fdue\f", {{1, "uno"}, {2, "due"}}},
      {"  prima   riga\n\n   seconda\triga  \n\f", {{1, "prima riga seconda riga"}}},
      {"uno\f  \n\t\u00a0\u3000\ftre\f", {{1, "uno"}, {3, "tre"}}},  // a page of white space is a gap
      {"\f\fterza", {{3, "terza"}}},
      {"senza form feed", {{1, "senza form feed"}}},
      {"rotto\xff\xfe testo\f", {{1, "rotto\uFFFD\uFFFD testo"}}},
      {"", {}},
      {"\f\f\f", {}},
      {"\n\f \f", {}},
  };
  // A trailing form feed closes the last page without opening a new one, as the first case's two
  // pages show.
  for (const auto& [output, pages] : cases) EXPECT_EQ(text_pages(output), pages) << output;
}

// The helper's report lines as the chain reads them: four words, each with one page number
// (a page count of 0 is a count; a page 0 is not a page), anything else dropped untold.
TEST(RelayPageReport, PassesTheFourLinesOnAndDropsEverythingElse) {
  // One line and what the recorder should hold after it.
  struct Case {
    std::string line;
    // Empty when the line must be dropped, matching the relay's false return and an empty record.
    std::string told;  // "" when the line is dropped
  };
  // Only a single space and plain ASCII digits after one of the four lower-case words pass; page
  // 0, signs, extra words, doubled spaces and numbers past uint64 are dropped.
  const Case cases[] = {
      {"pages 885", "pages 885"}, {"pages 0", "pages 0"},   {"page 1", "page 1"},   {"scan 17", "scan 17"},
      {"ocr 3", "ocr 3"},         {"page 0", ""},           {"ocr 0", ""},          {"page", ""},
      {"page ", ""},              {"page -1", ""},          {"page 1x", ""},        {"page  1", ""},
      {"pagina 1", ""},           {"PAGE 1", ""},           {"page 99999999999999999999", ""},
      {"", ""},                   {"page 1 2", ""},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each line, so an earlier case cannot leak into the next.
    PageRecorder recorder;
    // The return value reports whether the line was passed on.
    EXPECT_EQ(relay_page_report(c.line, recorder), !c.told.empty()) << "«" << c.line << "»";
    EXPECT_EQ(recorder.told(), c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told})
        << "«" << c.line << "»";
  }
}

TEST(CommandPath, TakesTheFirstFolderWithARegularFileFollowingLinks) {
  TempDir dir;
  // Four folders, each holding a different kind of "prog", searched in order.
  const fs::path a = dir.mkdir("a"), b = dir.mkdir("b"), c = dir.mkdir("c"), d = dir.mkdir("d");
  dir.mkdir("a/prog");                                 // a folder is no program
  dir.symlink(dir / "nowhere", "b/prog");              // nor a dangling link
  dir.symlink(script(dir / "real-prog", "exit 0"), "c/prog");
  // Not executable, yet found: the test shows command_path checks for a regular file, not for
  // permission to run it.
  corvia::testing::write_file(d / "prog", "not executable, still found");
  const std::vector<fs::path> folders = {a, b, c, d};
  // a holds a folder and b a dangling link; c's link resolves to a regular file and wins before d.
  EXPECT_EQ(command_path("prog", folders), c / "prog");
  // Without c, the plain unexecutable file in d is taken.
  EXPECT_EQ(command_path("prog", std::vector<fs::path>{a, b, d}), d / "prog");
  EXPECT_EQ(command_path("prog", std::vector<fs::path>{a, b}), std::nullopt);
  EXPECT_EQ(command_path("assente", folders), std::nullopt);
  // An empty list finds nothing rather than falling back to PATH.
  EXPECT_EQ(command_path("prog", std::vector<fs::path>{}), std::nullopt);
}

TEST(CommandPath, LooksOnlyInTheThreeFoldersNeverInPath) {
  // The order matters: the first folder holding the program wins.
  const std::vector<fs::path> expected = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  EXPECT_EQ(std::vector<fs::path>(standard_search_folders().begin(), standard_search_folders().end()), expected);

  TempDir dir;
  script(dir / "bin" / "corvia-only-in-path", "exit 0");
  // The script's folder goes first on PATH; the ScopedEnv puts PATH back when the test ends.
  const ScopedEnv path("PATH", (dir / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
  // Found on PATH only, so the one-argument form, searching the three standard folders, must miss
  // it.
  EXPECT_EQ(command_path("corvia-only-in-path"), std::nullopt);
  // Needs poppler-utils installed in /usr/bin on the machine running the test.
  EXPECT_EQ(command_path("pdftotext"), fs::path("/usr/bin/pdftotext"));
}

TEST(PdfChainStandard, IsTheHelperBesideTheProgramThenInstalledThenTheDevelopmentCopyAndTheThreeFolders) {
  // Three helper places in order: beside the running program, the installed library folder, then
  // the development copy in the source tree.
  const PdfChain chain = PdfChain::standard();
  ASSERT_EQ(chain.helper_places.size(), 3u);
  // Linux only: /proc/self/exe links to the running test binary, whose folder stands for the
  // program's folder.
  const fs::path program_folder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(chain.helper_places[0], program_folder / "corvia-ocr");
  EXPECT_EQ(chain.helper_places[1], program_folder.parent_path() / "lib" / "corvia-wiki-ai" / "corvia-ocr");
#if defined(__linux__) && defined(__x86_64__)
  // The development copy is named by the platform triple, so it is checked only on x86-64 Linux.
  EXPECT_EQ(chain.helper_places[2],
            fs::path(CORVIA_SOURCE_DIR) / "binaries" / "corvia-ocr-x86_64-unknown-linux-gnu");
#endif
  EXPECT_EQ(chain.search_folders, std::vector<fs::path>(standard_search_folders().begin(), standard_search_folders().end()));
  // An empty temp_root stands for the system's temporary folder, which the TMPDIR test below
  // relies on.
  EXPECT_TRUE(chain.temp_root.empty()) << "the system's temporary folder";
}

TEST(DecodeNativeExtraction, ReadsPagesByKeyIgnoringOthers) {
  const std::pair<std::string, PdfExtraction> cases[] = {
      {R"({"pages": [{"page": 1, "text": "uno"}, {"page": 3, "text": "tre"}], "usedOCR": true})" "\n",
       {{{1, "uno"}, {3, "tre"}}, true}},
      {R"({"usedOCR": false, "altro": [1, 2], "pages": [{"text": "  a \n b\t", "page": 2, "box": {}}]})",
       {{{2, "a b"}}, false}},
      {R"({"pages": [{"page": 1, "text": " \n "}, {"page": 2, "text": "due"}], "usedOCR": true})",
       {{{2, "due"}}, true}},
      {R"({"pages": [{"page": 18446744073709551615, "text": "ultima"}], "usedOCR": false})",
       {{{std::numeric_limits<std::uint64_t>::max(), "ultima"}}, false}},
      {R"({"pages": [{"page": 1, "text": "caff\u00e8 \/ t\u00e8"}], "usedOCR": false})", {{{1, "caffè / tè"}}, false}},
      {R"({"pages": [], "usedOCR": false})", {{}, false}},
  };
  for (const auto& [json, expected] : cases) {
    // Each case must decode; the error is printed on failure so a bad description is visible.
    const auto decoded = decode_native_extraction(json);
    ASSERT_TRUE(decoded.has_value()) << json << ": " << decoded.error();
    EXPECT_EQ(*decoded, expected) << json;
  }
}

TEST(DecodeNativeExtraction, DescribesWhatIsWrong) {
  // Syntax errors keep the JSON library's message minus its bracketed tag; shape errors name the
  // path to the bad value, such as "pages"[0]."page".
  const std::pair<std::string, std::string> cases[] = {
      // Syntax: the JSON reader's own words, without its internal tag.
      {"PDF non leggibile",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'P'"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"pages": [], "usedOCR": false} {})",
       "parse error at line 1, column 33: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"{\"pages\": [{\"page\": 1, \"text\": \"\xff\"}], \"usedOCR\": false}",
       "parse error at line 1, column 33: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      // Shape.
      {R"([])", "la risposta non è un oggetto JSON"},
      {R"({"usedOCR": false})", "manca la chiave \"pages\""},
      {R"({"pages": [{"page": 1, "text": "a"}]})", "manca la chiave \"usedOCR\""},
      {R"({"pages": {}, "usedOCR": false})", "\"pages\": non è una lista"},
      {R"({"pages": [], "usedOCR": "true"})", "\"usedOCR\": non è un valore booleano"},
      {R"({"pages": [], "usedOCR": 1})", "\"usedOCR\": non è un valore booleano"},
      {R"({"pages": [{"page": 1, "text": "a"}, "b"], "usedOCR": false})", "\"pages\"[1]: non è un oggetto"},
      {R"({"pages": [{"text": "a"}], "usedOCR": false})", "\"pages\"[0]: manca la chiave \"page\""},
      {R"({"pages": [{"page": 1}], "usedOCR": false})", "\"pages\"[0]: manca la chiave \"text\""},
      {R"({"pages": [{"page": -1, "text": "a"}], "usedOCR": false})", "\"pages\"[0].\"page\": non è un intero senza segno"},
      {R"({"pages": [{"page": 1.5, "text": "a"}], "usedOCR": false})", "\"pages\"[0].\"page\": non è un intero senza segno"},
      {R"({"pages": [{"page": 1e0, "text": "a"}], "usedOCR": false})", "\"pages\"[0].\"page\": non è un intero senza segno"},
      {R"({"pages": [{"page": "1", "text": "a"}], "usedOCR": false})", "\"pages\"[0].\"page\": non è un intero senza segno"},
      {R"({"pages": [{"page": 18446744073709551616, "text": "a"}], "usedOCR": false})",
       "\"pages\"[0].\"page\": non è un intero senza segno"},
      {R"({"pages": [{"page": 1, "text": null}], "usedOCR": false})", "\"pages\"[0].\"text\": non è un testo"},
      {R"({"pages": [{"page": 1, "text": ["a"]}], "usedOCR": false})", "\"pages\"[0].\"text\": non è un testo"},
  };
  for (const auto& [json, description] : cases) {
    const auto decoded = decode_native_extraction(json);
    // ASSERT stops the test at the first case that decodes, since error() would be wrong to call
    // on a value.
    ASSERT_FALSE(decoded.has_value()) << json;
    EXPECT_EQ(decoded.error(), description) << json;
  }
}

// ---------------------------------------------------------------------------------------
// Route 1: the OCR helper.

TEST(PdfHelperRoute, TheFirstPlaceHoldingARegularFileIsTheOnlyReader) {
  TempDir dir;
  // Two candidate helper places; the test creates and removes them per case.
  const fs::path beside = dir / "app" / "corvia-ocr";
  const fs::path development = dir / "source" / "binaries" / "corvia-ocr-x86_64-unknown-linux-gnu";
  const fs::path programs = dir.mkdir("bin");
  // Prints one page and a form feed, so the fallback route gives page 1 with that text.
  script(programs / "pdftotext", "printf 'da pdftotext\\f'");
  // Only the placeholder bytes are needed: the fake programs never read the file.
  const fs::path pdf = dir.write("documento.pdf", "%PDF-1.4");
  const std::string beside_answer = R"({"pages": [{"page": 1, "text": "accanto"}], "usedOCR": false})";
  const std::string development_answer = R"({"pages": [{"page": 1, "text": "sviluppo"}], "usedOCR": false})";

  struct Case {
    bool beside_present, development_present;
    std::string text;
  };
  // Both present: the first wins; only the second: it is used; neither: the chain falls through to
  // pdftotext.
  for (const Case& c : {Case{true, true, "accanto"}, Case{false, true, "sviluppo"}, Case{false, false, "da pdftotext"}}) {
    // fs::remove on a missing file returns false without throwing, so each case starts from a
    // clean state.
    fs::remove(beside);
    fs::remove(development);
    if (c.beside_present) script(beside, answer(beside_answer));
    if (c.development_present) script(development, answer(development_answer));
    const auto result = read_pdf(pdf, chain_of({beside, development}, {programs}));
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().message();
    EXPECT_EQ(result->pages, (Pages{{1, c.text}}));
  }

  // A folder, a dangling link or nothing at all is no helper; a link to a script is one.
  fs::remove(beside);
  fs::remove(development);
  // A folder, a dangling link and the missing beside are skipped; the fourth place, a link to a
  // script, is the one expected to answer.
  dir.mkdir("cartella/corvia-ocr");
  dir.symlink(dir / "nowhere", "rotto/corvia-ocr");
  dir.symlink(script(dir / "vero" / "corvia-ocr", answer(development_answer)), "link/corvia-ocr");
  const auto linked = read_pdf(pdf, chain_of({dir / "cartella/corvia-ocr", dir / "rotto/corvia-ocr", beside,
                                              dir / "link/corvia-ocr"},
                                             {programs}));
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->pages, (Pages{{1, "sviluppo"}}));
}

TEST(PdfHelperRoute, ABarePlaceIsTheFileInTheWorkingFolderNeverOneOnPath) {
  TempDir dir;
  script(dir / "work" / "corvia-ocr", answer(R"({"pages": [{"page": 1, "text": "cartella di lavoro"}], "usedOCR": false})"));
  script(dir / "path-bin" / "corvia-ocr", answer(R"({"pages": [{"page": 1, "text": "PATH"}], "usedOCR": false})"));
  // A same-named helper first on PATH must not be run in place of the working folder's copy.
  const ScopedEnv path("PATH", (dir / "path-bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
  const fs::path previous = fs::current_path();
  // The bare place "corvia-ocr" resolves against the working folder, so the test moves into work
  // for the read.
  fs::current_path(dir / "work");
  const auto result = read_pdf(dir.write("documento.pdf", "%PDF"), chain_of({"corvia-ocr"}, {}));
  // Restored before any ASSERT, so a failure cannot leave the process in the temporary folder.
  fs::current_path(previous);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->pages, (Pages{{1, "cartella di lavoro"}}));
}

TEST(PdfHelperRoute, PassesPagesWithTheirGapsAndItsOcrFlag) {
  TempDir dir;
  const fs::path pdf = dir.write("scansione con spazi.pdf", "%PDF-1.4");
  // The flag in the helper's answer must be passed through as is, true or false.
  for (const bool used_ocr : {true, false}) {
    const std::string flag = used_ocr ? "true" : "false";
    // The helper also records its arguments, one a line.
    const fs::path helper = script(dir / ("ocr-" + flag),
                                   "for a in \"$@\"; do echo \"$a\"; done > '" + (dir / "args").string() + "'\n" +
                                       answer(R"({"pages": [{"page": 1, "text": "Prima\n  pagina "},)"
                                              R"( {"page": 3, "text": "Terza\tpagina"}], "usedOCR": )" + flag + "}"));
    const auto result = read_pdf(pdf, chain_of({helper}, {}));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, (PdfExtraction{{{1, "Prima pagina"}, {3, "Terza pagina"}}, used_ocr}));
    // Exactly one argument, the PDF path, even with spaces in the name, as one line in the record.
    EXPECT_EQ(lines_of(dir / "args"), std::vector<std::string>{pdf.string()});
  }
}

TEST(PdfHelperRoute, ItsFailureIsFinalAndNoOtherReaderRuns) {
  TempDir dir;
  const fs::path pdf = dir.write("documento.pdf", "%PDF-1.4");
  const fs::path mark = dir / "pdftotext-ran";
  // Every program of the other routes leaves a mark; none may run.
  const fs::path programs = dir.mkdir("bin");
  // All three other programs touch the same mark, so any fallback run would be seen once at the
  // end.
  for (const char* name : {"pdftotext", "pdftoppm", "tesseract"}) script(programs / name, "touch '" + mark.string() + "'");

  struct Case {
    std::string body;
    fs::perms mode;
    Kind kind;
    std::string message;
  };
  // Failing runs report their trimmed standard error, with invalid bytes replaced by U+FFFD; a bad
  // answer is prefixed "risposta OCR non valida"; a valid answer with no text is NoText, not
  // PdfFailed.
  const Case cases[] = {
      {"echo 'PDF non leggibile' >&2; exit 1", fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: PDF non leggibile"},
      {"printf '  \\n rendering della pagina 2 non riuscito \\n\\t' >&2; exit 1", fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: rendering della pagina 2 non riuscito"},
      {"printf 'errore \\377 qui' >&2; exit 3", fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: errore \uFFFD qui"},
      // A printed answer does not save a run that did not succeed.
      {answer(R"({"pages": [{"page": 1, "text": "a"}], "usedOCR": false})") + "\nexit 1", fs::perms(0755),
       Kind::PdfFailed, "estrazione PDF non riuscita: "},
      {"kill -9 $$", fs::perms(0755), Kind::PdfFailed, "estrazione PDF non riuscita: "},
      // A regular file that cannot be run is still the helper: it is found, and fails to start.
      {"exit 0", fs::perms(0644), Kind::PdfFailed, "estrazione PDF non riuscita: Permission denied"},
      {"echo 'non json'", fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: risposta OCR non valida: parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'no'"},
      {answer(R"({"pages": [{"page": 1}], "usedOCR": false})"), fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: risposta OCR non valida: \"pages\"[0]: manca la chiave \"text\""},
      {answer(R"({"pages": [{"page": "1", "text": "a"}], "usedOCR": false})"), fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: risposta OCR non valida: \"pages\"[0].\"page\": non è un intero senza segno"},
      {"true", fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: risposta OCR non valida: parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {answer(R"({"pages": [{"page": 1, "text": " \n"}, {"page": 2, "text": ""}], "usedOCR": true})"),
       fs::perms(0755), Kind::NoText, "il documento non contiene testo estraibile"},
      {answer(R"({"pages": [], "usedOCR": false})"), fs::perms(0755), Kind::NoText,
       "il documento non contiene testo estraibile"},
  };
  // Each case gets its own helper file, named by this counter.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path helper = script(dir / ("helper-" + std::to_string(++n)), c.body, c.mode);
    const auto result = read_pdf(pdf, chain_of({helper}, {programs}));
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().kind(), c.kind) << c.body;
    EXPECT_EQ(result.error().message(), c.message) << c.body;
  }
  // Checked after all cases: no helper failure, of any kind above, may let another reader run.
  EXPECT_FALSE(fs::exists(mark)) << "another reader ran after the helper";
}

// ---------------------------------------------------------------------------------------
// Route 2: pdftotext, then pdftoppm and tesseract.

TEST(PdfTextRoute, ReadsATextPdfByFormFeedsLeavingTheBlankPageOut) {
  TempDir dir;
  // pdftotext alone: a PDF with text needs no OCR program.
  const fs::path programs = program_folder(dir, "bin", {"pdftotext"});
  // The helper place points at a file that does not exist, so the text route is taken.
  const auto result = read_pdf(fixture("text-blank-middle.pdf"), chain_of({dir / "no-helper"}, {programs}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The blank page 2 is left out; used_ocr stays false.
  EXPECT_EQ(*result, (PdfExtraction{{{1, page_one_text}, {3, page_three_text}}, false}));
}

TEST(PdfTextRoute, RecognisesNothingWhenAnyPageHasText) {
  // multipage.pdf, from a real scanner: five scanned pages and one with a small text layer.
  // On this route OCR is only for PDFs without any text, so only that page comes back
  // (the helper, which decides page by page, reads all six).
  TempDir dir;
  // The real pdftoppm is present but tesseract is a marker script, so any recognition attempt
  // would leave a file.
  const fs::path programs = program_folder(dir, "bin", {"pdftotext", "pdftoppm"});
  script(programs / "tesseract", "touch '" + (dir / "tesseract-ran").string() + "'");
  const auto result = read_pdf(real_pdf("multipage.pdf"), chain_of({}, {programs}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->used_ocr);
  ASSERT_EQ(result->pages.size(), 1u);
  // The scanned pages are dropped silently; only page 4's small text layer returns.
  EXPECT_EQ(result->pages[0].page, 4u);
  EXPECT_FALSE(fs::exists(dir / "tesseract-ran"));
}

TEST(PdfTextRoute, RunsPdftotextWithItsArgumentsAndSplitsItsOutput) {
  TempDir dir;
  const fs::path pdf = dir.write("documento con spazi.pdf", "%PDF-1.4");
  const fs::path programs = dir.mkdir("bin");
  // The fake pdftotext records its arguments, then prints a first page, a page of white space and
  // a third page.
  script(programs / "pdftotext", "for a in \"$@\"; do echo \"$a\"; done > '" + (dir / "args").string() +
                                     "'\nprintf 'uno\\n\\f   \\n\\t\\f tre  righe\\n\\f'");
  const auto result = read_pdf(pdf, chain_of({}, {programs}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, (PdfExtraction{{{1, "uno"}, {3, "tre righe"}}, false}));
  // Layout mode, UTF-8 output and "-" for standard output, with the PDF path as one argument.
  EXPECT_EQ(lines_of(dir / "args"), (std::vector<std::string>{"-layout", "-enc", "UTF-8", pdf.string(), "-"}));
}

TEST(PdfTextRoute, FailsWithWhatPdftotextSays) {
  TempDir dir;
  const fs::path real = program_folder(dir, "real", {"pdftotext"});
  // The real pdftotext on a file that is not a PDF; its message depends on the installed poppler,
  // so only its start is checked.
  const auto not_a_pdf = read_pdf(fixture("not-a-pdf.pdf"), chain_of({}, {real}));
  ASSERT_FALSE(not_a_pdf.has_value());
  EXPECT_EQ(not_a_pdf.error().kind(), Kind::PdfFailed);
  // Its standard error, trimmed: poppler's complaints about the missing structure.
  EXPECT_TRUE(not_a_pdf.error().detail().starts_with("Syntax")) << not_a_pdf.error().detail();
  // The detail must already be trimmed: trimming it again changes nothing.
  EXPECT_EQ(not_a_pdf.error().detail(), corvia::text::trim(not_a_pdf.error().detail()));

  const auto invalid = read_pdf(real_pdf("invalid.pdf"), chain_of({}, {real}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), Kind::PdfFailed);
  EXPECT_NE(invalid.error().detail().find("Couldn't"), std::string::npos) << invalid.error().detail();

  const fs::path fake = dir.mkdir("fake");
  // A nonzero exit wins over the page printed before it, and the error is its trimmed standard
  // error.
  script(fake / "pdftotext", "printf 'uno\\f'; printf '\\n  file rovinato \\n' >&2; exit 2");
  const auto failed = read_pdf(fixture("text-blank-middle.pdf"), chain_of({}, {fake}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "estrazione PDF non riuscita: file rovinato");

  const fs::path unrunnable = dir.mkdir("unrunnable");
  // Found as a regular file but not executable: starting it fails with the system's message.
  script(unrunnable / "pdftotext", "exit 0", fs::perms(0644));
  const auto not_started = read_pdf(fixture("text-blank-middle.pdf"), chain_of({}, {unrunnable}));
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().message(), "estrazione PDF non riuscita: Permission denied");
}

TEST(PdfOcrRoute, NeedsBothPdftoppmAndTesseract) {
  TempDir dir;
  const fs::path temp_root = dir.mkdir("tmp");
  struct Case {
    std::vector<std::string> programs;
    bool tesseract_is_a_folder = false;
  };
  // pdftoppm only, tesseract only, neither, and tesseract as a folder, which command_path does not
  // count as a program.
  const Case cases[] = {
      {{"pdftotext", "pdftoppm"}},
      {{"pdftotext", "tesseract"}},
      {{"pdftotext"}},
      {{"pdftotext", "pdftoppm"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path programs = program_folder(dir, "bin-" + std::to_string(++n), c.programs);
    if (c.tesseract_is_a_folder) fs::create_directory(programs / "tesseract");
    // scan-italian.pdf has no text layer, so the real pdftotext gives nothing and the chain needs
    // OCR.
    const auto result = read_pdf(fixture("scan-italian.pdf"), chain_of({}, {programs}, temp_root));
    ASSERT_FALSE(result.has_value()) << n;
    EXPECT_EQ(result.error().kind(), Kind::PdfFailed);
    EXPECT_EQ(result.error().message(), "estrazione PDF non riuscita: " + no_ocr_engine) << n;
  }
  // No temporary folder is created when a program is missing.
  EXPECT_TRUE(is_empty_folder(temp_root)) << "no folder is made before both programs are found";
}

TEST(PdfOcrRoute, RecognisesAScanFromTheFirstSearchFolderAndRemovesItsImages) {
  TempDir dir;
  // The first folder plays /opt/homebrew/bin; the other two are empty.
  const fs::path homebrew = program_folder(dir, "opt-homebrew-bin", {"pdftotext", "pdftoppm", "tesseract"});
  const fs::path temp_root = dir.mkdir("tmp");
  // The real programs sit in the first search folder only, standing in for the Homebrew folder.
  const auto chain = chain_of({dir / "no-helper"}, {homebrew, dir.mkdir("usr-local-bin"), dir.mkdir("usr-bin")}, temp_root);
  const auto result = read_pdf(fixture("scan-italian.pdf"), chain);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  expect_scan_read(*result, "scan-italian", 3);
  // The page images and their folder are removed after a successful read.
  EXPECT_TRUE(is_empty_folder(temp_root)) << "the page images must be gone";

  // A text layer of only white space is no text: the page is read from its image.
  const auto layer = read_pdf(fixture("whitespace-layer.pdf"), chain);
  ASSERT_TRUE(layer.has_value()) << layer.error().message();
  ASSERT_EQ(layer->pages.size(), 1u);
  EXPECT_TRUE(layer->used_ocr);
  EXPECT_LT(character_error_rate(expected_text("whitespace-layer.txt"), layer->pages[0].text), 0.05) << layer->pages[0].text;
  EXPECT_TRUE(is_empty_folder(temp_root));
}

// The OCR step tells the pages it rendered as waiting for recognition, then each one recognised.
TEST(PdfOcrRoute, TellsEachRecognisedPage) {
  TempDir dir;
  const fs::path programs = program_folder(dir, "bin", {"pdftotext", "pdftoppm", "tesseract"});
  // Real programs, with the recorder set on the chain after chain_of builds it.
  auto chain = chain_of({}, {programs}, dir.mkdir("tmp"));
  auto recorder = std::make_shared<PageRecorder>();
  chain.progress = recorder;
  const auto result = read_pdf(fixture("scan-italian.pdf"), chain);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(recorder->told(),
            (std::vector<std::string>{"pages 3", "scan 1", "scan 2", "scan 3", "ocr 1", "ocr 2", "ocr 3"}));
}

TEST(PdfOcrRoute, MakesItsFolderInTheSystemTemporaryFolderByDefault) {
  TempDir dir;
  const fs::path programs = dir.mkdir("bin");
  const fs::path system_temp = dir.mkdir("system-tmp");
  // The images' prefix is recorded, so the folder can be looked for afterwards.
  script(programs / "pdftotext", "printf '\\f'");
  // The fifth argument is the image prefix; the script records it and makes one page image with
  // it.
  script(programs / "pdftoppm", "echo \"$5\" > '" + (dir / "prefix").string() + "'\ntouch \"$5-1.jpg\"");
  script(programs / "tesseract", "echo riconosciuto");
  // TMPDIR points the system temporary folder at a folder of the test's own, so leftovers can be
  // checked.
  const ScopedEnv tmpdir("TMPDIR", system_temp.string());
  const auto result = read_pdf(dir.write("scansione.pdf", "%PDF"), chain_of({}, {programs}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, (PdfExtraction{{{1, "riconosciuto"}}, true}));
  const auto prefix = lines_of(dir / "prefix");
  ASSERT_EQ(prefix.size(), 1u);
  // The prefix is <folder>/pagina inside a new folder under the system temporary folder; that
  // folder must be gone afterwards.
  EXPECT_EQ(fs::path(prefix[0]).filename(), "pagina");
  EXPECT_EQ(fs::path(prefix[0]).parent_path().parent_path(), system_temp);
  EXPECT_FALSE(fs::exists(fs::path(prefix[0]).parent_path()));
  EXPECT_TRUE(is_empty_folder(system_temp));
}

TEST(PdfOcrRoute, ReadsImagesInPageOrderAndLeavesFailedPagesOut) {
  TempDir dir;
  const fs::path pdf = dir.write("scansione.pdf", "%PDF-1.4");
  const fs::path programs = dir.mkdir("bin");
  const fs::path temp_root = dir.mkdir("tmp");
  const fs::path log = dir / "tesseract.log";
  // Two form feeds and no text: every page is blank, so the chain goes on to OCR.
  script(programs / "pdftotext", "printf '\\f\\f'");
  // pdftoppm writes images whose names sort as text in the wrong order, plus files that are
  // no page images (the extension must be exactly jpg or jpeg, lower case).
  script(programs / "pdftoppm",
         "for a in \"$@\"; do echo \"$a\"; done > '" + (dir / "pdftoppm-args").string() + "'\n"
         "for n in 10 9 2; do touch \"$5-$n.jpg\"; done\n"
         "touch \"$5-7.jpeg\" \"$5-5.JPG\" \"$5-6.png\" \"$5-8.jpg.txt\" \"$(dirname \"$5\")/note\"");
  // tesseract fails on page 9 and finds nothing on page 7.
  script(programs / "tesseract",
         "echo \"$(basename \"$1\") $2 $3 $4 $5 $6\" >> '" + log.string() + "'\n"
         "case \"$1\" in\n"
         "  *-9.jpg) echo 'immagine illeggibile' >&2; exit 1 ;;\n"
         "  *-7.jpeg) printf ' \\n\\n' ;;\n"
         "  *) printf 'Testo  di\\n%s\\n' \"$(basename \"$1\")\" ;;\n"
         "esac");
  const auto result = read_pdf(pdf, chain_of({}, {programs}, temp_root));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Only pages 2 and 10 survive: 9 failed and 7 was blank, yet neither ended the read.
  EXPECT_EQ(*result, (PdfExtraction{{{2, "Testo di pagina-2.jpg"}, {10, "Testo di pagina-10.jpg"}}, true}));
  // Numeric order 2, 5... here 2, 7, 9, 10; each run asks for standard output, Italian plus
  // English and page segmentation mode 6.
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                               "pagina-2.jpg stdout -l ita+eng --psm 6",
                               "pagina-7.jpeg stdout -l ita+eng --psm 6",
                               "pagina-9.jpg stdout -l ita+eng --psm 6",
                               "pagina-10.jpg stdout -l ita+eng --psm 6",
                           }));
  const auto arguments = lines_of(dir / "pdftoppm-args");
  ASSERT_EQ(arguments.size(), 5u);
  // JPEG at 180 dpi from the PDF; the fifth argument is the prefix, checked separately because its
  // folder name varies.
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 4),
            (std::vector<std::string>{"-jpeg", "-r", "180", pdf.string()}));
  EXPECT_EQ(fs::path(arguments[4]).filename(), "pagina");
  EXPECT_EQ(fs::path(arguments[4]).parent_path().parent_path(), temp_root);
  EXPECT_TRUE(is_empty_folder(temp_root));
}

TEST(PdfOcrRoute, EndsOnEveryFailureWithoutLeavingItsFolder) {
  TempDir dir;
  const fs::path pdf = dir.write("scansione.pdf", "%PDF-1.4");
  const fs::path temp_root = dir.mkdir("tmp");
  const fs::path log = dir / "tesseract.log";
  // Every case that reaches tesseract has two images to read.
  const std::string two_images = "touch \"$5-1.jpg\" \"$5-2.jpg\"";
  struct Case {
    std::string name, pdftoppm, tesseract;
    fs::perms tesseract_mode;
    Kind kind;
    std::string message;
    // How many times tesseract must have logged, counted from the log file.
    std::size_t tesseract_runs;
  };
  const Case cases[] = {
      {"pdftoppm fails", two_images + "\nprintf ' Syntax Error: pagina rotta\\n' >&2; exit 1", "echo x",
       fs::perms(0755), Kind::PdfFailed, "estrazione PDF non riuscita: Syntax Error: pagina rotta", 0},
      {"pdftoppm killed", two_images + "\nkill -9 $$", "echo x", fs::perms(0755), Kind::PdfFailed,
       "estrazione PDF non riuscita: ", 0},
      {"no images", "true", "echo x", fs::perms(0755), Kind::NoText, "il documento non contiene testo estraibile", 0},
      {"tesseract fails everywhere", two_images, "echo \"$1\" >> '" + log.string() + "'; exit 1", fs::perms(0755),
       Kind::NoText, "il documento non contiene testo estraibile", 2},
      {"tesseract finds nothing", two_images, "echo \"$1\" >> '" + log.string() + "'; echo '   '", fs::perms(0755),
       Kind::NoText, "il documento non contiene testo estraibile", 2},
      // Cannot be started: the step ends at the first image.
      {"tesseract cannot start", two_images, "echo x", fs::perms(0644), Kind::PdfFailed,
       "estrazione PDF non riuscita: Permission denied", 0},
  };
  for (const Case& c : cases) {
    // The case's index in the array names a fresh folder, so scripts from earlier cases never
    // remain.
    const fs::path programs = dir.mkdir("bin-" + std::to_string(&c - cases));
    // The log is cleared so each case counts only its own runs.
    fs::remove(log);
    script(programs / "pdftotext", "printf '\\f'");
    script(programs / "pdftoppm", c.pdftoppm);
    script(programs / "tesseract", c.tesseract, c.tesseract_mode);
    const auto result = read_pdf(pdf, chain_of({}, {programs}, temp_root));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(lines_of(log).size(), c.tesseract_runs) << c.name;
    // The temporary folder must be removed whatever the failure.
    EXPECT_TRUE(is_empty_folder(temp_root)) << c.name;
  }

  // The temporary folder cannot be made: nothing is run.
  const fs::path programs = dir.mkdir("bin-missing-root");
  script(programs / "pdftotext", "printf '\\f'");
  script(programs / "pdftoppm", "touch '" + (dir / "pdftoppm-ran").string() + "'");
  script(programs / "tesseract", "echo x");
  // The temporary root does not exist, so the folder cannot be made; the error is a read failure
  // carrying ENOENT.
  const auto no_root = read_pdf(pdf, chain_of({}, {programs}, dir / "manca"));
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error(), DocumentError::read_failed(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(no_root.error().message(), "lettura del file non riuscita: No such file or directory");
  // pdftoppm must not have been started.
  EXPECT_FALSE(fs::exists(dir / "pdftoppm-ran"));
}

TEST(PdfOcrRoute, ReadsARealScannerPdf) {
  TempDir dir;
  const fs::path programs = program_folder(dir, "bin", {"pdftotext", "pdftoppm", "tesseract"});
  const fs::path temp_root = dir.mkdir("tmp");
  // A real scanner PDF; recognition quality cannot be compared exactly, so only the amount of text
  // is checked.
  const auto result = read_pdf(real_pdf("c02-22.pdf"), chain_of({}, {programs}, temp_root));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->used_ocr);
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].page, 1u);
  // Code points, not bytes, so accented letters count once.
  EXPECT_GT(corvia::text::code_point_count(result->pages[0].text), 200u) << result->pages[0].text;
  EXPECT_TRUE(is_empty_folder(temp_root));
}

// ---------------------------------------------------------------------------------------
// A stop request (the import giving up on the file) ends the chain promptly.

TEST(PdfChainStop, KillsTheRunningProgramAndRemovesTheImages) {
  TempDir dir;
  const fs::path pdf = dir.write("scansione.pdf", "%PDF-1.4");
  const fs::path temp_root = dir.mkdir("tmp");

  // In the helper.
  {
    const fs::path pid_file = dir / "helper.pid";
    // The script writes its pid, then exec replaces the shell with sleep, so the pid recorded is
    // the one that must be killed.
    const fs::path helper = script(dir / "corvia-ocr", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
    StopWhenStarted stopper(pid_file);
    // No search folders: only the helper runs, and the stop arrives while it sleeps.
    const auto result = read_pdf(pdf, chain_of({helper}, {}), stopper.token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DocumentError::stopped());
    // The pid is read after the call returns; the process must be gone, not just abandoned.
    EXPECT_TRUE(process_gone(stopper.pid()));
  }
  // In tesseract, with page images on disk.
  {
    const fs::path pid_file = dir / "tesseract.pid";
    const fs::path programs = dir.mkdir("bin");
    script(programs / "pdftotext", "printf '\\f'");
    // Two images already on disk when the stop comes, so removal of the folder is tested
    // mid-recognition.
    script(programs / "pdftoppm", "touch \"$5-1.jpg\" \"$5-2.jpg\"");
    script(programs / "tesseract", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
    StopWhenStarted stopper(pid_file);
    const auto result = read_pdf(pdf, chain_of({}, {programs}, temp_root), stopper.token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DocumentError::stopped());
    EXPECT_TRUE(process_gone(stopper.pid()));
    EXPECT_TRUE(is_empty_folder(temp_root));
  }
  // Asked before it starts: nothing runs.
  {
    const fs::path programs = dir.mkdir("bin-marks");
    script(programs / "pdftotext", "touch '" + (dir / "ran").string() + "'");
    std::stop_source source;
    // Stopped before the call, so the chain must return at once.
    source.request_stop();
    const auto result = read_pdf(pdf, chain_of({}, {programs}), source.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DocumentError::stopped());
    // pdftotext, the first program this chain would run, left no mark.
    EXPECT_FALSE(fs::exists(dir / "ran"));
  }
}

// ---------------------------------------------------------------------------------------
// Route 3: the built-in extractor.

TEST(PdfBuiltInRoute, IsUsedWhenPdftotextIsOnlyOnThePath) {
  TempDir dir;
  // pdftotext exists, but only in a folder of PATH that is none of the chain's folders.
  script(dir / "path-bin" / "pdftotext", "touch '" + (dir / "ran").string() + "'; printf 'sbagliato\\f'");
  const ScopedEnv path("PATH", (dir / "path-bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
  // Three empty search folders and a missing helper leave only the built-in extractor.
  const auto chain = chain_of({dir / "no-helper"}, {dir.mkdir("a"), dir.mkdir("b"), dir.mkdir("c")});
  const auto result = read_pdf(fixture("text-blank-middle.pdf"), chain);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The built-in route must give the same pages as pdftotext, blank page 2 left out.
  EXPECT_EQ(*result, (PdfExtraction{{{1, page_one_text}, {3, page_three_text}}, false}));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(PdfBuiltInRoute, TellsEachPageItReads) {
  TempDir dir;
  auto chain = chain_of({}, {dir.mkdir("empty")});
  auto recorder = std::make_shared<PageRecorder>();
  chain.progress = recorder;
  const auto result = read_pdf(fixture("text-blank-middle.pdf"), chain);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The built-in route reports the count, then every page by number, blank page 2 included.
  EXPECT_EQ(recorder->told(), (std::vector<std::string>{"pages 3", "page 1", "page 2", "page 3"}));
}

TEST(PdfBuiltInRoute, ReadsNoScanAndRefusesWhatIsNotAPdf) {
  TempDir dir;
  const auto chain = chain_of({}, {dir.mkdir("empty")});

  // No OCR on this route: a scan gives no page and no error (extract reports NoText).
  const auto scan = read_pdf(fixture("scan-italian.pdf"), chain);
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  EXPECT_EQ(*scan, PdfExtraction{});
  // The poppler reader still sees three pages; their texts are blank, which is why no page was
  // kept.
  const auto texts = poppler_page_texts(read_file(fixture("scan-italian.pdf")));
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->size(), 3u) << "one text per page";

  const std::pair<std::string, std::string> garbage[] = {
      {"testo.pdf", read_file(fixture("not-a-pdf.pdf"))},
      {"invalid.pdf", read_file(real_pdf("invalid.pdf"))},
      {"vuoto.pdf", ""},
      {"binario.pdf", std::string("\x00\xff\x13\x37%PDF-1.4\n1 0 obj\n<<", 22)},
      {"troncato.pdf", read_file(fixture("text-blank-middle.pdf")).substr(0, 300)},
  };
  for (const auto& [name, bytes] : garbage) {
    // Called directly with the bytes, since the empty case has no file content to read.
    const auto result = extract_pdf(dir.write(name, bytes), bytes, {}, chain);
    ASSERT_FALSE(result.has_value()) << name;
    // Every kind of unreadable input gives the same message.
    EXPECT_EQ(result.error().message(), "estrazione PDF non riuscita: PDF non leggibile") << name;
  }
}

// ---------------------------------------------------------------------------------------
// The real helper, built beside the program (target corvia-ocr).

class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when the helper's sources are absent, instead of failing.
    if (!fs::exists(fs::path(CORVIA_SOURCE_DIR) / "ocr-helper" / "CMakeLists.txt")) {
      GTEST_SKIP() << "this checkout has no OCR helper";
    }
    // Fails, not skips, when the sources exist but the binary was not built.
    ASSERT_TRUE(fs::is_regular_file(helper_)) << helper_ << " is missing: build the target corvia-ocr";
    // pdftotext leaves a mark if the chain ever goes past the helper.
    script(programs_ / "pdftotext", "touch '" + (dir_ / "pdftotext-ran").string() + "'");
  }
  // Runs after each test: the helper must have been the only reader.
  void TearDown() override { EXPECT_FALSE(fs::exists(dir_ / "pdftotext-ran")); }

  [[nodiscard]] std::expected<PdfExtraction, DocumentError> read(const fs::path& pdf) const {
    // The first place does not exist, so the helper is found in the second.
    return read_pdf(pdf, chain_of({dir_ / "not-here" / "corvia-ocr", helper_}, {programs_}));
  }

  // Declared first: programs_ is built from dir_ and needs it constructed.
  TempDir dir_;
  fs::path helper_ = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
  fs::path programs_ = dir_ / "bin";
};

TEST_F(RealHelper, ReadsTextLayersAsThePdftotextRouteDoes) {
  const auto result = read(fixture("text-blank-middle.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The same pages; the OCR flag is the helper's, which tried to recognise the blank page 2.
  EXPECT_EQ(*result, (PdfExtraction{{{1, page_one_text}, {3, page_three_text}}, true}));
}

TEST_F(RealHelper, RecognisesScans) {
  const auto scan = read(fixture("scan-italian.pdf"));
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  expect_scan_read(*scan, "scan-italian", 3);

  const auto real = read(real_pdf("c02-22.pdf"));
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_TRUE(real->used_ocr);
  ASSERT_EQ(real->pages.size(), 1u);
  EXPECT_GT(corvia::text::code_point_count(real->pages[0].text), 200u);
}

// The helper's page reports reach the chain's listener while it runs, as the helper wrote them
// (here without a token budget, on descriptor 3; an import's helpers, which have one, get them on
// descriptor 4: tests/import/progress_test.cpp).
TEST_F(RealHelper, ItsPageReportsReachTheChain) {
  // The helper alone, with the marked pdftotext as the fallback.
  auto chain = chain_of({helper_}, {programs_});
  auto recorder = std::make_shared<PageRecorder>();
  chain.progress = recorder;
  const auto result = read_pdf(fixture("text-blank-middle.pdf"), chain);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, (PdfExtraction{{{1, page_one_text}, {3, page_three_text}}, true}));
  // Reports come in the helper's order: a text page is done at once, blank page 2 is queued for
  // OCR and reported last.
  EXPECT_EQ(recorder->told(), (std::vector<std::string>{"pages 3", "page 1", "scan 2", "page 3", "ocr 2"}));
}

TEST_F(RealHelper, RefusesWhatIsNotAPdfWithItsMessage) {
  // Both inputs must be refused with the helper's own message, identical to the built-in route's.
  for (const fs::path& pdf : {fixture("not-a-pdf.pdf"), real_pdf("invalid.pdf")}) {
    const auto result = read(pdf);
    ASSERT_FALSE(result.has_value()) << pdf;
    EXPECT_EQ(result.error().message(), "estrazione PDF non riuscita: PDF non leggibile") << pdf;
  }
}

}  // namespace
