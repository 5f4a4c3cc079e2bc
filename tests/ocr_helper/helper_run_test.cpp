#include <unistd.h>
// corvia-ocr run as the application runs it: a child process given one path, its JSON read
// from standard output, its message from standard error, on generated and real PDFs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/error_rate.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "text.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using corvia::system::ProcessOptions;
using corvia::system::ProcessResult;

const fs::path helper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
const fs::path generated = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";
const fs::path real = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "pdf-real";

ProcessResult run_helper(const std::vector<std::string>& arguments, std::optional<int> workers = std::nullopt,
                         std::vector<std::string> environment = {}) {
  ProcessOptions options;
  options.extra_environment = std::move(environment);
  if (workers) options.extra_environment.push_back("CORVIA_OCR_WORKERS=" + std::to_string(*workers));
  options.time_limit = std::chrono::minutes(5);
  auto result = corvia::system::run_process(helper.string(), arguments, options);
  if (!result) {
    ADD_FAILURE() << "corvia-ocr did not start: " << result.error().message();
    return {};
  }
  return *result;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return corvia::ocr::normalized(std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
}

struct Page {
  std::int64_t page;
  std::string text;
};
struct Answer {
  std::vector<Page> pages;
  bool used_ocr = false;
};

// A successful run's answer, checked against the helper's contract: exit 0, nothing on standard
// error, one JSON object and a line feed, pages increasing from 1, texts folded and not empty.
Answer expect_answer(const ProcessResult& run, const std::string& what) {
  Answer answer;
  EXPECT_TRUE(run.succeeded()) << what << ": exit " << run.exit_code << " signal " << run.signal << ": " << run.standard_error;
  EXPECT_EQ(run.standard_error, "") << what;
  const std::string& out = run.standard_output;
  if (out.empty() || out.back() != '\n') {
    ADD_FAILURE() << what << ": standard output does not end with a line feed";
    return answer;
  }
  EXPECT_EQ(out.find('\n'), out.size() - 1) << what << ": more than one line";
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("pages") || !json["pages"].is_array() ||
      !json.contains("usedOCR") || !json["usedOCR"].is_boolean()) {
    ADD_FAILURE() << what << ": not the expected JSON: " << out;
    return answer;
  }
  answer.used_ocr = json["usedOCR"].get<bool>();
  std::int64_t previous = 0;
  for (const auto& entry : json["pages"]) {
    if (!entry.contains("page") || !entry["page"].is_number_integer() || !entry.contains("text") ||
        !entry["text"].is_string()) {
      ADD_FAILURE() << what << ": bad page entry " << entry.dump();
      continue;
    }
    Page page{entry["page"].get<std::int64_t>(), entry["text"].get<std::string>()};
    EXPECT_GT(page.page, previous) << what;
    previous = page.page;
    EXPECT_FALSE(page.text.empty()) << what;
    EXPECT_EQ(corvia::ocr::normalized(page.text), page.text) << what << ": text not folded";
    answer.pages.push_back(std::move(page));
  }
  return answer;
}

void expect_failure(const ProcessResult& run, const std::string& message, const std::string& what) {
  EXPECT_FALSE(run.signal) << what;
  EXPECT_EQ(run.exit_code, 1) << what;
  EXPECT_EQ(run.standard_error, message + "\n") << what;
  EXPECT_EQ(run.standard_output, "") << what;
}

// Both sides folded the way the helper folds its pages.
double character_error_rate(const std::string& recognised, const std::string& reference) {
  return corvia::testing::character_error_rate(corvia::ocr::normalized(recognised), corvia::ocr::normalized(reference));
}

TEST(HelperArguments, AnythingButOnePathIsRefused) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {(generated / "text-pages.pdf").string(), (generated / "text-pages.pdf").string()}}) {
    expect_failure(run_helper(arguments), "percorso PDF mancante", std::to_string(arguments.size()) + " arguments");
  }
}

TEST(HelperArguments, WhatIsNotAReadablePdfIsRefused) {
  corvia::testing::TempDir dir;
  const auto empty = dir.write("vuoto.pdf", "");
  const auto truncated = dir.write("troncato.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog");
  for (const fs::path& path : {generated / "not-a-pdf.pdf", fs::path("/nessuna/cartella/file.pdf"), real / "invalid.pdf",
                               empty, truncated, dir.path()}) {
    expect_failure(run_helper({path.string()}), "PDF non leggibile", path.string());
  }
}

// The helper ends at once, reading nothing, when the program named as its parent is not its
// parent any more (killed while the helper was starting); it reads as before when the name is
// right or absent.
TEST(HelperParent, EndsAtOnceWhenTheNamedParentIsGone) {
  const std::string pdf = (generated / "text-pages.pdf").string();
  const ProcessResult orphan = run_helper({pdf}, std::nullopt, {"CORVIA_OCR_PARENT=1"});
  EXPECT_EQ(orphan.signal, 0);
  EXPECT_EQ(orphan.exit_code, 1);
  EXPECT_EQ(orphan.standard_output, "");
  for (const std::string& parent : {"CORVIA_OCR_PARENT=" + std::to_string(::getpid()), std::string("CORVIA_OCR_PARENT=")}) {
    const ProcessResult child = run_helper({pdf}, std::nullopt, {parent});
    EXPECT_TRUE(child.succeeded()) << parent << ": " << child.standard_error;
    EXPECT_NE(child.standard_output.find("\"pages\""), std::string::npos) << parent;
  }
}

TEST(HelperTextLayer, TextPagesAreReadWithoutRecognition) {
  const auto answer = expect_answer(run_helper({(generated / "text-pages.pdf").string()}), "text-pages");
  EXPECT_FALSE(answer.used_ocr);
  ASSERT_EQ(answer.pages.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(answer.pages[k].page, k + 1);
    // The layer is trusted as written: accents and all, one line with single spaces.
    EXPECT_EQ(answer.pages[k].text, read_text(generated / ("text-pages-" + std::to_string(k + 1) + ".txt")));
  }
}

TEST(HelperTextLayer, ABlankPageGoesThroughRecognitionAndLeavesAGap) {
  // Page 2 has no text layer, so it is recognised from its image (usedOCR true) and, white
  // everywhere, gives nothing: pages 1 and 3 only.
  const auto answer = expect_answer(run_helper({(generated / "text-blank-middle.pdf").string()}), "text-blank-middle");
  EXPECT_TRUE(answer.used_ocr);
  ASSERT_EQ(answer.pages.size(), 2u);
  EXPECT_EQ(answer.pages[0].page, 1);
  EXPECT_EQ(answer.pages[1].page, 3);
  EXPECT_EQ(answer.pages[0].text, read_text(generated / "text-blank-middle-1.txt"));
  EXPECT_EQ(answer.pages[1].text, read_text(generated / "text-blank-middle-3.txt"));
}

TEST(HelperRecognition, ScansComeBackWithinFivePercentCharacterErrors) {
  struct Case {
    std::string pdf;
    std::vector<std::pair<std::int64_t, std::string>> expected;  // page, file of expected text
  };
  const std::vector<Case> cases = {
      {"scan-italian.pdf", {{1, "scan-italian-1.txt"}, {2, "scan-italian-2.txt"}, {3, "scan-italian-3.txt"}}},
      // A text layer of only spaces and line breaks says nothing: the image is read.
      {"whitespace-layer.pdf", {{1, "whitespace-layer.txt"}}},
      {"phototest.pdf", {{1, "phototest.txt"}}},
      // English, French, Italian, German, Spanish, Portuguese in one page, read with ita+eng.
      {"eurotext.pdf", {{1, "eurotext.txt"}}},
  };
  for (const auto& c : cases) {
    const auto answer = expect_answer(run_helper({(generated / c.pdf).string()}), c.pdf);
    EXPECT_TRUE(answer.used_ocr) << c.pdf;
    ASSERT_EQ(answer.pages.size(), c.expected.size()) << c.pdf;
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(answer.pages[k].page, c.expected[k].first) << c.pdf;
      const double cer = character_error_rate(answer.pages[k].text, read_text(generated / c.expected[k].second));
      std::printf("character error rate %s page %lld: %.2f%%\n", c.pdf.c_str(),
                  static_cast<long long>(c.expected[k].first), cer * 100);
      EXPECT_LT(cer, 0.05) << c.pdf << " page " << c.expected[k].first << ": " << answer.pages[k].text;
    }
  }
}

TEST(HelperRecognition, RealScannerPdfsAreRecognised) {
  const auto single = expect_answer(run_helper({(real / "c02-22.pdf").string()}), "c02-22");
  EXPECT_TRUE(single.used_ocr);
  ASSERT_EQ(single.pages.size(), 1u);
  EXPECT_NE(single.pages[0].text.find("garden"), std::string::npos) << single.pages[0].text;

  const auto multi = expect_answer(run_helper({(real / "multipage.pdf").string()}), "multipage");
  EXPECT_TRUE(multi.used_ocr);
  EXPECT_GE(multi.pages.size(), 4u);
  std::size_t letters = 0;
  for (const auto& page : multi.pages) letters += page.text.size();
  EXPECT_GT(letters, 1000u);
}

TEST(HelperWorkers, ManyWorkersPrintWhatOneWorkerPrints) {
  for (const std::string pdf : {"scan-12.pdf", "scan-italian.pdf"}) {
    const auto one = run_helper({(generated / pdf).string()}, 1);
    const auto answer = expect_answer(one, pdf);
    EXPECT_EQ(answer.pages.size(), pdf == "scan-12.pdf" ? 12u : 3u);
    for (const int workers : {2, 5}) {
      const auto many = run_helper({(generated / pdf).string()}, workers);
      EXPECT_EQ(many.exit_code, 0);
      EXPECT_EQ(many.standard_output, one.standard_output) << pdf << " with " << workers << " workers";
      EXPECT_EQ(many.standard_error, "");
    }
  }
}

TEST(HelperWorkers, TheFirstFailingPageInPageOrderIsReported) {
  // Pages 2 and 4 are 10^20 points wide: their images cannot be made, and with five workers
  // page 4 fails at the same moment as page 2 while page 1 is still being recognised. The
  // answer is page 2's every time, and nothing is printed on standard output.
  const std::string pdf = (generated / "scan-broken-pages.pdf").string();
  for (const int workers : {1, 2, 3, 5, 5, 5}) {
    expect_failure(run_helper({pdf}, workers), "rendering della pagina 2 non riuscito",
                   std::to_string(workers) + " workers");
  }
}

TEST(HelperWorkers, AnEarlierPageThatFailsLaterStillWins) {
  // Without models the recogniser cannot be loaded: page 1 renders (some milliseconds at 180
  // dpi) and then fails recognition, while page 2 fails at once because it cannot be drawn. With
  // several workers page 2's failure comes first in time; page 1's is the answer.
  corvia::testing::TempDir no_models;
  const std::string pdf = (generated / "scan-broken-pages.pdf").string();
  for (const int workers : {1, 2, 5, 5}) {
    expect_failure(run_helper({pdf}, workers, {"TESSDATA_PREFIX=" + no_models.path().string()}),
                   "OCR della pagina 1 non riuscito: tesseract non carica i modelli ita+eng",
                   std::to_string(workers) + " workers");
  }
  // Pages with a text layer never load the recogniser, so they do not need the models.
  const auto text = expect_answer(
      run_helper({(generated / "text-pages.pdf").string()}, 2, {"TESSDATA_PREFIX=" + no_models.path().string()}),
      "text-pages without models");
  EXPECT_EQ(text.pages.size(), 3u);
}

TEST(HelperWorkers, AnOversizedPageFailsOnlyItself) {
  // The same kind of page alone after readable ones: the earlier pages would succeed, the run
  // still fails on that page (the pages read before it are not printed).
  corvia::testing::TempDir dir;
  std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 5 0 R >> >>"
      " /Contents 6 0 R >>\nendobj\n"
      "4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 40000 40000] >>\nendobj\n"
      "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n";
  const std::string content = "BT /F1 12 Tf 20 100 Td (pagina con testo) Tj ET";
  pdf += "6 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n";
  pdf += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";  // no cross-reference table: poppler rebuilds it
  const auto path = dir.write("grande.pdf", pdf);
  // 40000 points x 2.5 = 100000 pixels a side: 10^10 pixels, more than any page image is allowed.
  expect_failure(run_helper({path.string()}), "rendering della pagina 2 non riuscito", "40000-point page");
}

// Inputs the fuzzer kept (and the seeds it started from) go through the real program: each
// must end normally with a valid answer, or with exit 1 and one of the helper's messages.
TEST(HelperFuzzCorpus, EveryInputEndsWithAnAnswerOrAMessage) {
  const fs::path corpus = fs::path(CORVIA_SOURCE_DIR) / "fuzz" / "ocr_helper" / "corpus";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  const std::regex message(
      "(percorso PDF mancante|PDF non leggibile|rendering della pagina [0-9]+ non riuscito|"
      "OCR della pagina [0-9]+ non riuscito: [^\n]*)\n");
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    ++replayed;
    const std::string what = entry.path().filename().string();
    const auto run = run_helper({entry.path().string()}, 2);
    ASSERT_EQ(run.signal, 0) << what << " ended by signal " << run.signal;
    if (run.exit_code == 0) {
      expect_answer(run, what);
    } else {
      EXPECT_EQ(run.exit_code, 1) << what;
      EXPECT_TRUE(std::regex_match(run.standard_error, message)) << what << ": " << run.standard_error;
      EXPECT_EQ(run.standard_output, "") << what;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
