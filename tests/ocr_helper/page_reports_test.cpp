// corvia-ocr's page reports: a line per page on the socket the application names while the
// helper runs, and the same answer on standard output with or without them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "system/process.hpp"

namespace {

namespace fs = std::filesystem;
using corvia::system::ProcessOptions;
using corvia::system::ProcessResult;

const fs::path helper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
const fs::path generated = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";

struct Reported {
  ProcessResult run;
  std::vector<std::string> lines;
};

// Runs the helper on `pdf` with a socket as descriptor `number` (3, or 4 beside a token
// socket on 3) named by CORVIA_OCR_PROGRESS, and reads every line it wrote there.
Reported run_with_reports(const fs::path& pdf, int workers, int number = 3, bool close_ours_first = false) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  int spare[2] = {-1, -1};
  ProcessOptions options;
  options.time_limit = std::chrono::minutes(5);
  options.extra_environment = {"CORVIA_OCR_WORKERS=" + std::to_string(workers),
                               "CORVIA_OCR_PROGRESS=" + std::to_string(number)};
  if (number == 4) {
    // Descriptor 3 is a socket of its own that the helper is not told about.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spare), 0);
    options.pass_descriptor = spare[1];
    options.further_descriptors = {ends[1]};
  } else {
    options.pass_descriptor = ends[1];
  }
  if (close_ours_first) ::close(std::exchange(ends[0], -1));
  auto run = corvia::system::run_process(helper.string(), {pdf.string()}, options);
  ::close(ends[1]);
  for (int fd : spare) {
    if (fd >= 0) ::close(fd);
  }
  Reported reported;
  EXPECT_TRUE(run.has_value());
  if (run) reported.run = std::move(*run);
  if (ends[0] < 0) return reported;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  ::close(ends[0]);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) reported.lines.push_back(line);
  return reported;
}

ProcessResult run_plain(const fs::path& pdf, int workers, std::vector<std::string> environment = {}) {
  ProcessOptions options;
  options.time_limit = std::chrono::minutes(5);
  options.extra_environment = std::move(environment);
  options.extra_environment.push_back("CORVIA_OCR_WORKERS=" + std::to_string(workers));
  auto run = corvia::system::run_process(helper.string(), {pdf.string()}, options);
  EXPECT_TRUE(run.has_value());
  return run ? *run : ProcessResult{};
}

// The page count first, then each page finished exactly once: "page K" from its text layer, or
// "scan K" and later "ocr K" when it had none. Pages recognised by two workers may finish out of
// order. The answer on standard output is the one given without reports.
TEST(HelperPageReports, EveryPageIsToldOnceAndTheAnswerIsUnchanged) {
  struct Case {
    const char* file;
    int pages;
    std::vector<int> scanned;
    int number;
  };
  for (const Case& c : {Case{"text-pages.pdf", 3, {}, 3}, Case{"text-blank-middle.pdf", 3, {2}, 3},
                        Case{"scan-italian.pdf", 3, {1, 2, 3}, 4}}) {
    SCOPED_TRACE(c.file);
    const auto reported = run_with_reports(generated / c.file, 2, c.number);
    ASSERT_TRUE(reported.run.succeeded()) << reported.run.standard_error;
    EXPECT_EQ(reported.run.standard_output, run_plain(generated / c.file, 2).standard_output);
    ASSERT_FALSE(reported.lines.empty());
    EXPECT_EQ(reported.lines.front(), "pages " + std::to_string(c.pages));
    std::map<int, std::vector<std::string>> by_page;  // page -> its words, in the order told
    for (std::size_t k = 1; k < reported.lines.size(); ++k) {
      std::istringstream line(reported.lines[k]);
      std::string word;
      int page = 0;
      ASSERT_TRUE(line >> word >> page) << reported.lines[k];
      by_page[page].push_back(word);
    }
    ASSERT_EQ(by_page.size(), std::size_t(c.pages));
    for (int page = 1; page <= c.pages; ++page) {
      const bool scanned = std::ranges::find(c.scanned, page) != c.scanned.end();
      const std::vector<std::string> expected =
          scanned ? std::vector<std::string>{"scan", "ocr"} : std::vector<std::string>{"page"};
      EXPECT_EQ(by_page[page], expected) << "page " << page;
    }
  }
}

// Reports never change what the helper does: not asked for, asked on a descriptor that is not
// a socket, or asked by an application that has stopped listening.
TEST(HelperPageReports, NoListenerChangesNothing) {
  const fs::path pdf = generated / "text-blank-middle.pdf";
  const ProcessResult plain = run_plain(pdf, 1);
  ASSERT_TRUE(plain.succeeded()) << plain.standard_error;
  for (const char* value : {"CORVIA_OCR_PROGRESS=3", "CORVIA_OCR_PROGRESS=1", "CORVIA_OCR_PROGRESS=tre"}) {
    SCOPED_TRACE(value);
    const ProcessResult run = run_plain(pdf, 1, {value});
    EXPECT_TRUE(run.succeeded()) << run.standard_error;
    EXPECT_EQ(run.standard_output, plain.standard_output);
    EXPECT_EQ(run.standard_error, "");
  }
  const auto deaf = run_with_reports(pdf, 1, 3, /*close_ours_first=*/true);
  EXPECT_TRUE(deaf.run.succeeded()) << "signal " << deaf.run.signal << ": " << deaf.run.standard_error;
  EXPECT_EQ(deaf.run.standard_output, plain.standard_output);
}

}  // namespace
