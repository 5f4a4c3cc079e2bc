// Spreadsheet reading benchmark: one workbook of 200,000 rows × 10 mixed columns (four sheets
// of 50,000 rows, the most an xls sheet holds being 65,536) in xls, xlsx, xlsb and ods, read to
// page text by our readers, converted to CSV by ssconvert (gnumeric) and read to CSV by SheetJS
// (node). Each run is a child process of its own, so its peak memory (ru_maxrss) is its own.
//   bench-spreadsheet [--rows N] [--data FOLDER] [--only-corvia]
// The workbooks are written once by make_data.js (node and the fixtures' npm packages:
// cd tests/fixtures/spreadsheets && npm ci); ssconvert comes from Debian's gnumeric package,
// and without it its column says so.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "documents/spreadsheet/pages.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path source_dir = CORVIA_SOURCE_DIR;

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
  std::string note;
};

// Runs argv as a child process, its standard output into `output` (when given).
// Its standard error is dropped when `quiet` (ssconvert comments on every file it reads).
Run run_child(const std::vector<std::string>& argv, std::string* output = nullptr, bool quiet = false) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {false, 0, 0, "pipe"};
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
    }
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
  if (!run.ok) run.note = WIFEXITED(status) ? "uscita " + std::to_string(WEXITSTATUS(status)) : "terminato da segnale";
  if (output) *output = out;
  return run;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string list = path;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = list.find(':', start);
    const fs::path candidate = fs::path(list.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// The child side of our measurement: read one file to page text, print the text's size.
int read_one(const char* file) {
  // Read as extract does, into a buffer of the file's size: growing it on the way would hold
  // two copies at once and count them in the peak.
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(fs::file_size(file)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    std::fprintf(stderr, "%s: lettura non riuscita\n", file);
    return 1;
  }
  const auto pages = corvia::spreadsheet::workbook_pages(bytes);
  if (!pages) {
    std::fprintf(stderr, "%s: %s\n", file, pages.error().message.c_str());
    return 1;
  }
  std::size_t size = 0;
  for (const auto& page : *pages) size += page.size();
  std::printf("%zu\n", size);
  return 0;
}

void print_row(const char* format, const char* program, const Run& run, double file_mb, const std::string& extra) {
  if (!run.ok) {
    std::printf("%-5s %-10s %s\n", format, program, run.note.c_str());
    return;
  }
  std::printf("%-5s %-10s %8.2f s %9.1f MB/s %9.1f MB picco%s\n", format, program, run.seconds, file_mb / run.seconds,
              run.peak_mb, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read-one") == 0) return read_one(argv[2]);
  long rows = 200000;
  bool only_ours = false;
  fs::path data = fs::path(CORVIA_BINARY_DIR) / "bench" / "spreadsheet-data";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only-corvia") == 0) only_ours = true;
    else if (i + 1 < argc && std::strcmp(argv[i], "--rows") == 0) rows = std::strtol(argv[++i], nullptr, 10);
    else if (i + 1 < argc && std::strcmp(argv[i], "--data") == 0) data = argv[++i];
  }
  const fs::path scripts = source_dir / "bench" / "spreadsheet";
  const fs::path node_modules = source_dir / "tests" / "fixtures" / "spreadsheets" / "node_modules";
  const bool have_node = on_path("node") && fs::exists(node_modules / "xlsx");
  const char* formats[] = {"xls", "xlsx", "xlsb", "ods"};

  bool complete = true;
  for (const char* format : formats) complete = complete && fs::exists(data / (std::string("bench.") + format));
  if (!complete) {
    if (!have_node) {
      std::fprintf(stderr,
                   "mancano i file di prova in %s e per scriverli servono node e i pacchetti npm:\n"
                   "  cd tests/fixtures/spreadsheets && npm ci\n",
                   data.c_str());
      return 1;
    }
    // SheetJS writes xls and xlsb slowly: the first run takes about half an hour.
    std::printf("scrivo i file di prova (%ld righe) in %s: la prima volta ci vuole circa mezz'ora …\n", rows,
                data.c_str());
    std::fflush(stdout);
    const Run made = run_child({"node", (scripts / "make_data.js").string(), data.string(), std::to_string(rows)});
    if (!made.ok) {
      std::fprintf(stderr, "make_data.js non riuscito (%s)\n", made.note.c_str());
      return 1;
    }
  }
  const bool have_ssconvert = !only_ours && on_path("ssconvert");
  if (!have_ssconvert && !only_ours) std::printf("ssconvert non trovato (pacchetto Debian gnumeric): la sua colonna manca\n");
  if (!have_node && !only_ours) std::printf("node o il pacchetto xlsx mancano (cd tests/fixtures/spreadsheets && npm ci): SheetJS manca\n");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path scratch = fs::temp_directory_path() / ("corvia-bench-sheet-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::printf("\n%-5s %-10s %10s %14s %16s\n", "tipo", "programma", "tempo", "velocità", "memoria");
  for (const char* format : formats) {
    const fs::path file = data / (std::string("bench.") + format);
    const double file_mb = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
    std::string out;
    const Run ours = run_child({self, "--read-one", file.string()}, &out);
    const double text_mb = static_cast<double>(std::strtoull(out.c_str(), nullptr, 10)) / (1024.0 * 1024.0);
    // The same process on a small workbook of the same format: what the program and its
    // libraries take before any sheet.
    const fs::path small = source_dir / "tests" / "fixtures" / "spreadsheets" / (std::string("misto.") + format);
    const Run base = run_child({self, "--read-one", small.string()}, &out);
    char extra[240] = "";
    if (ours.ok && base.ok && text_mb > 0) {
      const double net = ours.peak_mb - base.peak_mb - file_mb;
      std::snprintf(extra, sizeof extra,
                    "  (testo %.1f MB: picco %.2f× il testo; senza il file letto (%.1f MB) e la base del "
                    "processo (%.1f MB) %.2f×)",
                    text_mb, ours.peak_mb / text_mb, file_mb, base.peak_mb, net / text_mb);
    }
    print_row(format, "corvia", ours, file_mb, extra);
    if (have_ssconvert) {
      // -S writes every sheet, one CSV each.
      const Run ss = run_child({"ssconvert", "-S", "--export-type=Gnumeric_stf:stf_csv", file.string(),
                                (scratch / (std::string(format) + "-%n.csv")).string()},
                               nullptr, true);
      Run shown = ss;
      // Gnumeric has no importer for xlsb.
      if (!ss.ok && std::strcmp(format, "xlsb") == 0) shown.note += ": gnumeric non legge il formato xlsb";
      print_row(format, "ssconvert", shown, file_mb, "");
    }
    if (have_node && !only_ours) {
      const Run js = run_child({"node", (scripts / "sheetjs_csv.js").string(), file.string()});
      print_row(format, "SheetJS", js, file_mb, "");
    }
    std::fflush(stdout);
  }
  fs::remove_all(scratch);
  return 0;
}
