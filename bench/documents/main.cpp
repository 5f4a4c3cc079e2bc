// Document reading benchmark: every file of a corpus folder per kind (FOLDER/<kind>/), read to
// text by our reader, by pandoc (to plain text, for the kinds it reads) and by LibreOffice
// headless (--convert-to txt, one office for the whole folder), side by side: files a second and
// peak memory (ru_maxrss of the child that did the work; for pandoc, the largest of its runs).
//   bench-documents [--data FOLDER] [--count N] [--only-corvia]
// The corpus is written once by make_corpus.py (LibreOffice and pandoc write it) into
// build/bench-data/documents unless --data names another; N documents per kind (default 200).
// The goal beside the table: our peak, less the program's own (a run over the smallest file),
// under 3 times the largest file's text.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/extract.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
};

Run run_child(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (output) *output = out;
  return run;
}

bool on_path(const std::string& program) {
  return run_child({"sh", "-c", "command -v " + program}).ok;
}

// The child side of our measurement: every file given, one after the other as an import reads
// them; prints the largest text one gave.
int read_all(int argc, char** argv) {
  std::size_t largest = 0;
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    const auto document = corvia::documents::extract(fs::absolute(argv[i]));
    if (!document) {
      std::fprintf(stderr, "%s: %s\n", argv[i], document.error().message().c_str());
      ++failed;
      continue;
    }
    std::size_t text = 0;
    for (const auto& page : document->pages) text += page.text.size();
    largest = std::max(largest, text);
  }
  std::printf("%zu\n", largest);
  return failed == 0 ? 0 : 1;
}

std::vector<std::string> files_of(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void print_run(const char* who, const Run& run, std::size_t files) {
  if (!run.ok) {
    std::printf("  %-12s non riuscito\n", who);
    return;
  }
  std::printf("  %-12s %8.1f file/s %9.1f MiB di picco  (%.1f s)\n", who, files / run.seconds, run.peak_mb,
              run.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--read-all") == 0) return read_all(argc, argv);
  fs::path data = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "documents";
  int count = 200;
  bool only_corvia = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) data = argv[++i];
    else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--only-corvia") == 0) only_corvia = true;
  }
  if (!fs::is_directory(data) || fs::is_empty(data)) {
    std::printf("Scrivo il corpus in %s (%d documenti per formato: richiede tempo)\n", data.c_str(), count);
    const fs::path script = fs::path(CORVIA_SOURCE_DIR) / "bench" / "documents" / "make_corpus.py";
    if (!run_child({"python3", script.string(), data.string(), std::to_string(count)}).ok) {
      std::fprintf(stderr, "make_corpus.py non riuscito\n");
      return 1;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const bool have_pandoc = on_path("pandoc");
  const bool have_soffice = on_path("soffice");
  struct Kind {
    const char* name;
    bool pandoc;  // pandoc reads it (Debian 12's pandoc 2.17 has no pptx reader)
  };
  for (const Kind kind : {Kind{"docx", true}, Kind{"odt", true}, Kind{"pptx", false}, Kind{"odp", false}}) {
    const auto files = files_of(data / kind.name);
    if (files.empty()) continue;
    std::uintmax_t bytes = 0;
    for (const auto& file : files) bytes += fs::file_size(file);
    std::printf("%s: %zu file, %.1f MB\n", kind.name, files.size(), bytes / 1e6);

    std::vector<std::string> ours = {self, "--read-all"};
    ours.insert(ours.end(), files.begin(), files.end());
    std::string largest;
    const Run corvia = run_child(ours, &largest);
    print_run("corvia", corvia, files.size());
    // The program's own pages (code, libraries, the allocator's first arenas) are no reader's: a
    // run over the smallest file alone tells them.
    const Run base = run_child({self, "--read-all", files.front()});
    const double largest_mb = std::atof(largest.c_str()) / (1024.0 * 1024.0);
    std::printf("  %-12s oltre la base (%.1f MiB con il file più piccolo): %.1f MiB; testo più grande %.1f MiB, "
                "3 volte: %.1f MiB\n",
                "", base.peak_mb, corvia.peak_mb - base.peak_mb, largest_mb, 3 * largest_mb);
    if (only_corvia) continue;

    if (have_pandoc && kind.pandoc) {
      Run pandoc{true, 0, 0};
      for (const auto& file : files) {
        const Run one = run_child({"pandoc", "-t", "plain", file, "-o", "/dev/null"});
        pandoc.ok = pandoc.ok && one.ok;
        pandoc.seconds += one.seconds;
        pandoc.peak_mb = std::max(pandoc.peak_mb, one.peak_mb);
      }
      print_run("pandoc", pandoc, files.size());
    }
    if (have_soffice) {
      const fs::path out = fs::temp_directory_path() / ("corvia-bench-documents-" + std::to_string(getpid()));
      fs::create_directories(out);
      std::vector<std::string> office = {"soffice", "-env:UserInstallation=file://" + (out / "profile").string(),
                                         "--headless", "--convert-to", "txt:Text", "--outdir", out.string()};
      office.insert(office.end(), files.begin(), files.end());
      print_run("libreoffice", run_child(office), files.size());
      fs::remove_all(out);
    }
  }
  return 0;
}
