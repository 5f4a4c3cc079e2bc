// Older documents and mail: our readers (doc, rtf, eml, mbox) against the peers of the field on
// the same corpus — antiword and catdoc (doc), unrtf (rtf), LibreOffice headless (all four, one
// batch conversion to text per format). Files per second and peak memory (ru_maxrss) of each;
// ours run in a child process of its own (this program with `read`), all files of a format in
// one process as the import reads them, each peer once per file as it is used from a shell
// (LibreOffice once per format, since its start-up alone takes seconds).
// Goals: faster than every peer on every format; peak memory under 3× the largest file's text
// (reported both whole and above what the program takes before it reads anything; the file's own
// bytes, which the import holds while reading, count in both).
//   bench-legacy [--data FOLDER] [--no-libreoffice]
// The corpus (200 files per format, 10 KB to 5 MB) is written once by make_corpus.py (LibreOffice
// and Python) into build/bench-data/legacy; the peers come from Debian's antiword, catdoc, unrtf
// and libreoffice-writer-nogui packages, and a missing one is reported as such.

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
#include <iterator>
#include <string>
#include <vector>

#include "documents/readers/doc.hpp"
#include "documents/readers/mail.hpp"
#include "documents/readers/rtf.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
};

// Runs argv as a child, its output into /dev/null (or a file), and measures it.
Run run_child(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (null >= 0) dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds, usage.ru_maxrss / 1024.0};
}

bool have(const char* program) {
  return run_child({"sh", "-c", std::string("command -v ") + program}).ok;
}

// `bench-legacy read KIND FILE…`: reads each file with our reader; prints the largest text.
int read_files(const std::string& kind, const std::vector<std::string>& files) {
  using namespace corvia::documents::readers;
  std::size_t largest = 0;
  int failed = 0;
  for (const auto& path : files) {
    // Read whole, as the import reads a file (one read, not a character at a time).
    std::ifstream file(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const ReaderInput input{bytes, kind, {}};
    const auto pages = kind == "doc" ? read_doc(input) : kind == "rtf" ? read_rtf(input) : read_mail(input);
    if (!pages) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), pages.error().message().c_str());
      ++failed;
      continue;
    }
    std::size_t text = 0;
    for (const auto& page : *pages) text += page.text.size();
    largest = std::max(largest, text);
  }
  std::printf("%zu\n", largest);
  return failed == 0 ? 0 : 1;
}

std::vector<std::string> files_of(const fs::path& folder, const std::string& kind) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == "." + kind) out.push_back(entry.path().string());
  }
  std::ranges::sort(out);
  return out;
}

// `baseline_mb`: the peak of the same program reading nothing (its libraries, its start-up), so
// that the last column is what reading the files added, against the largest text.
void row(const std::string& kind, const std::string& tool, std::size_t files, const Run& run, std::size_t largest,
         double baseline_mb = 0) {
  if (!run.ok) {
    std::printf("| %-4s | %-24s | %5zu | %s |\n", kind.c_str(), tool.c_str(), files, "non riuscito o assente");
    return;
  }
  const double added = std::max(run.peak_mb - baseline_mb, 0.0);
  std::printf("| %-4s | %-24s | %5zu | %8.2f s | %8.1f files/s | %7.1f MB | %7.1f MB | %5.1f× |\n", kind.c_str(),
              tool.c_str(), files, run.seconds, files / run.seconds, run.peak_mb, added,
              largest ? added * 1048576.0 / largest : 0.0);
}

// One peer once per file: times added, the largest peak kept.
Run per_file(const std::vector<std::string>& program, const std::vector<std::string>& files) {
  Run total{true, 0, 0};
  for (const auto& file : files) {
    auto argv = program;
    argv.push_back(file);
    const Run one = run_child(argv);
    total.seconds += one.seconds;
    total.peak_mb = std::max(total.peak_mb, one.peak_mb);
    total.ok = total.ok && one.ok;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "read" && args.size() >= 2) {
    return read_files(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  fs::path data = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "legacy";
  bool libreoffice = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) data = args[++i];
    else if (args[i] == "--no-libreoffice") libreoffice = false;
  }
  if (files_of(data / "doc", "doc").empty()) {
    std::fprintf(stderr, "bench-legacy: no corpus in %s; write it with:\n  python3 %s/bench/legacy/make_corpus.py %s\n",
                 data.c_str(), CORVIA_SOURCE_DIR, data.c_str());
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  // A row as soon as it is measured: the LibreOffice rows take minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("| kind | reader | files | time | speed | peak memory | above start-up | above start-up / largest text |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const std::string kind : {"doc", "rtf", "eml", "mbox"}) {
    const auto files = files_of(data / kind, kind);
    if (files.empty()) continue;
    // Ours, with the largest text it gave written out for the ratio.
    const fs::path largest_file = fs::temp_directory_path() / "bench-legacy-largest.txt";
    std::vector<std::string> ours = {self, "read", kind};
    ours.insert(ours.end(), files.begin(), files.end());
    const Run run = run_child(ours, largest_file.string());
    std::size_t largest = 0;
    if (std::ifstream in(largest_file); in) in >> largest;
    fs::remove(largest_file);
    // The same program reading no file: its start-up and libraries (ICU, GLib, libgsf, GMime).
    const Run idle = run_child({self, "read", kind});
    row(kind, "corvia", files.size(), run, largest, idle.peak_mb);
    if (kind == "doc") {
      row(kind, "antiword", files.size(), have("antiword") ? per_file({"antiword"}, files) : Run{}, largest);
      row(kind, "catdoc", files.size(), have("catdoc") ? per_file({"catdoc"}, files) : Run{}, largest);
    }
    if (kind == "rtf") row(kind, "unrtf --text", files.size(), have("unrtf") ? per_file({"unrtf", "--text"}, files) : Run{}, largest);
    if (libreoffice && (kind == "doc" || kind == "rtf") && have("soffice")) {
      const fs::path out = fs::temp_directory_path() / ("bench-legacy-soffice-" + std::to_string(getpid()));
      std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (out / "profile").string(),
                                       "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir",
                                       (out / "txt").string()};
      argv.insert(argv.end(), files.begin(), files.end());
      row(kind, "soffice --convert-to txt", files.size(), run_child(argv), largest);
      std::error_code ignored;
      fs::remove_all(out, ignored);
    }
  }
  return 0;
}
