// PDF reading, side by side with the programs the fallback route uses, on the same documents.
//
// 1. Text PDFs: the OCR helper against `pdftotext -layout -enc UTF-8 FILE -`, pages per second.
//    Goal: the helper at least 0.9x pdftotext.
// 2. OCR of the 12-page scan (fixtures/pdf/scan-12.pdf): the helper against the `tesseract`
//    program run page by page ("stdout -l ita+eng --psm 6", as the fallback route runs it) on
//    the same pages rendered beforehand by `pdftoppm -r 180 -png` (the helper's resolution; the
//    rendering is not counted against tesseract), once with its default threads and once with
//    OMP_THREAD_LIMIT=1. Pages per second and the character error rate against the text that
//    was drawn. Goal on a 2-core machine: the helper at least 1.6x the faster of the two, with a
//    character error rate no worse.
// 3. Peak memory (maximum resident set) of the helper on that scan, and of a one-worker run.
//
// Every figure is the median of the rounds (minimum and maximum beside it); the programs run
// in alternation so that a slow moment of the machine falls on all of them.
//
// The text PDF and the page images are kept under build/bench-data/pdf and reused.
//
// Usage: bench-pdf [--rounds N]   (default 3)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/error_rate.hpp"
#include "documents/extract.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

extern char** environ;

using namespace corvia;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBuild = CORVIA_BINARY_DIR;
const fs::path kHelper = kBuild / "corvia-ocr";
const fs::path kFixtures = kBuild / "fixtures" / "pdf";
constexpr int kTextPages = 300;
constexpr int kScanPages = 12;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-pdf: %s\n", what.c_str());
  std::exit(1);
}

struct ChildRun {
  double seconds = 0;
  std::uint64_t peak_bytes = 0;
  std::string output;
};

// Runs a program with extra environment entries, its standard output captured and its
// standard error discarded; fails the benchmark unless it exits with status 0.
ChildRun run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const bool replaced = std::ranges::any_of(
        extra_env, [&](const std::string& x) { return entry.starts_with(x.substr(0, x.find('=') + 1)); });
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = arguments;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDERR_FILENO);
    ::dup2(null, STDIN_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ChildRun result;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(arguments[0] + " ended with status " + std::to_string(status));
  }
  return result;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Character error rate of recognised pages against their references, over the whole scan:
// the sum of the edit distances over the sum of the reference lengths, both folded.
double error_rate(const std::vector<std::string>& pages, const std::vector<std::string>& references) {
  std::size_t errors = 0, length = 0;
  for (std::size_t k = 0; k < references.size(); ++k) {
    const auto reference = text::to_code_points(documents::normalize(references[k]));
    const auto got = text::to_code_points(documents::normalize(k < pages.size() ? pages[k] : std::string()));
    errors += testing::edit_distance(got, reference);
    length += reference.size();
  }
  return length ? static_cast<double>(errors) / static_cast<double>(length) : 0;
}

// The helper's page texts, indexed by page number - 1 (missing pages stay empty).
std::vector<std::string> helper_pages(const std::string& output, std::size_t count, std::size_t* seen = nullptr) {
  std::vector<std::string> pages(count);
  const Json json = Json::parse(output);
  std::size_t n = 0;
  for (const auto& page : json.at("pages")) {
    const auto number = page.at("page").get<std::size_t>();
    if (number >= 1 && number <= count) pages[number - 1] = page.at("text").get<std::string>();
    ++n;
  }
  if (seen) *seen = n;
  return pages;
}

struct Series {
  std::string name;
  std::vector<double> seconds;
  std::uint64_t peak_bytes = 0;
  double error_rate = -1;
};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

void print(const Series& s, double pages) {
  const double m = median(s.seconds);
  std::printf("  %-44s %7.2f pages/s  median %7.3f s  (min %.3f, max %.3f)", s.name.c_str(), pages / m, m,
              *std::ranges::min_element(s.seconds), *std::ranges::max_element(s.seconds));
  if (s.error_rate >= 0) std::printf("  CER %.2f%%", 100 * s.error_rate);
  if (s.peak_bytes) std::printf("  peak %.1f MB", static_cast<double>(s.peak_bytes) / 1e6);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench-pdf [--rounds N]\n");
      return 2;
    }
  }
  if (!fs::exists(kHelper)) fail("no helper at " + kHelper.string() + " (build the corvia-ocr target)");
  const fs::path scan = kFixtures / "scan-12.pdf";
  if (!fs::exists(scan)) fail("no " + scan.string() + " (build the corvia_fixtures target)");
  for (const char* program : {"pdftotext", "pdftoppm", "tesseract", "python3"}) {
    if (std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) != 0) {
      fail(std::string(program) + " is missing (./dev setup installs it)");
    }
  }
  const fs::path data = kBuild / "bench-data" / "pdf";
  fs::create_directories(data);

  const fs::path text_pdf = data / ("text-" + std::to_string(kTextPages) + ".pdf");
  if (!fs::exists(text_pdf)) {
    run({"python3", (fs::path(CORVIA_SOURCE_DIR) / "bench/pdf/make_text_pdf.py").string(),
         (fs::path(CORVIA_SOURCE_DIR) / "tests/fixtures/pdf").string(), text_pdf.string(),
         std::to_string(kTextPages)});
  }
  const fs::path images = data / "scan-12-images";
  if (!fs::exists(images / "done")) {
    fs::remove_all(images);
    fs::create_directories(images);
    run({"pdftoppm", "-png", "-r", "180", scan.string(), (images / "pagina").string()});
    std::ofstream(images / "done") << "ok\n";
  }
  std::vector<fs::path> page_images;
  for (const auto& entry : fs::directory_iterator(images)) {
    if (entry.path().extension() == ".png") page_images.push_back(entry.path());
  }
  std::ranges::sort(page_images);  // pagina-01.png … pagina-12.png: zero-padded by pdftoppm
  if (page_images.size() != kScanPages) fail("expected 12 page images in " + images.string());
  std::vector<std::string> references;
  for (int k = 1; k <= kScanPages; ++k) references.push_back(read_text(kFixtures / ("scan-12-" + std::to_string(k) + ".txt")));

  std::printf("bench-pdf: %u cores, %d rounds; load average at start: %s", std::thread::hardware_concurrency(),
              rounds, read_text("/proc/loadavg").c_str());

  // 1. Text PDFs.
  std::printf("\n1. Text PDF of %d pages (goal: helper >= 0.9x pdftotext)\n", kTextPages);
  Series helper_text{"corvia-ocr", {}, 0, -1};
  Series pdftotext{"pdftotext -layout -enc UTF-8", {}, 0, -1};
  for (int r = 0; r < rounds; ++r) {
    auto h = run({kHelper.string(), text_pdf.string()});
    std::size_t seen = 0;
    helper_pages(h.output, kTextPages, &seen);
    if (seen != kTextPages) fail("helper gave " + std::to_string(seen) + " text pages");
    helper_text.seconds.push_back(h.seconds);
    helper_text.peak_bytes = std::max(helper_text.peak_bytes, h.peak_bytes);
    auto p = run({"pdftotext", "-layout", "-enc", "UTF-8", text_pdf.string(), "-"});
    pdftotext.seconds.push_back(p.seconds);
    pdftotext.peak_bytes = std::max(pdftotext.peak_bytes, p.peak_bytes);
  }
  print(helper_text, kTextPages);
  print(pdftotext, kTextPages);
  std::printf("  ratio helper / pdftotext: %.2fx\n", median(pdftotext.seconds) / median(helper_text.seconds));

  // 2 and 3. The scan.
  std::printf("\n2. OCR of the %d-page scan (goal: helper >= 1.6x the faster tesseract, CER no worse)\n",
              kScanPages);
  Series helper_ocr{"corvia-ocr (workers: default)", {}, 0, -1};
  Series helper_one{"corvia-ocr (one worker)", {}, 0, -1};
  Series tess_default{"tesseract per page (default threads)", {}, 0, -1};
  Series tess_single{"tesseract per page (OMP_THREAD_LIMIT=1)", {}, 0, -1};
  auto tesseract_pages = [&](const std::vector<std::string>& env, Series& series) {
    std::vector<std::string> pages;
    double seconds = 0;
    std::uint64_t peak = 0;
    for (const auto& image : page_images) {
      auto t = run({"tesseract", image.string(), "stdout", "-l", "ita+eng", "--psm", "6"}, env);
      seconds += t.seconds;
      peak = std::max(peak, t.peak_bytes);
      pages.push_back(t.output);
    }
    series.seconds.push_back(seconds);
    series.peak_bytes = std::max(series.peak_bytes, peak);
    series.error_rate = error_rate(pages, references);
  };
  for (int r = 0; r < rounds; ++r) {
    auto h = run({kHelper.string(), scan.string()});
    helper_ocr.seconds.push_back(h.seconds);
    helper_ocr.peak_bytes = std::max(helper_ocr.peak_bytes, h.peak_bytes);
    helper_ocr.error_rate = error_rate(helper_pages(h.output, kScanPages), references);
    auto one = run({kHelper.string(), scan.string()}, {"CORVIA_OCR_WORKERS=1"});
    helper_one.seconds.push_back(one.seconds);
    helper_one.peak_bytes = std::max(helper_one.peak_bytes, one.peak_bytes);
    helper_one.error_rate = error_rate(helper_pages(one.output, kScanPages), references);
    if (one.output != h.output) fail("the one-worker output differs from the default run");
    tesseract_pages({}, tess_default);
    tesseract_pages({"OMP_THREAD_LIMIT=1"}, tess_single);
  }
  print(helper_ocr, kScanPages);
  print(helper_one, kScanPages);
  print(tess_default, kScanPages);
  print(tess_single, kScanPages);
  const double faster_tesseract = std::min(median(tess_default.seconds), median(tess_single.seconds));
  std::printf("  ratio helper / faster tesseract: %.2fx\n", faster_tesseract / median(helper_ocr.seconds));
  std::printf("\n3. Peak memory of the helper on the scan: %.1f MB (one worker: %.1f MB)\n",
              static_cast<double>(helper_ocr.peak_bytes) / 1e6, static_cast<double>(helper_one.peak_bytes) / 1e6);
  return 0;
}
