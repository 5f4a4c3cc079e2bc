// bench-documents: how our document readers compare with the programs people already use to get
// text out of the same files.
//
// The goal: a corpus of at least 200 documents of each kind (docx, odt, pptx, odp, html, epub,
// doc, rtf, eml, mbox), written by the real writers, each with 10 KB to 5 MB of text; one run
// puts our reader beside pandoc (docx, odt, epub, html), antiword and catdoc (doc), unrtf (rtf)
// and LibreOffice headless (every kind), measuring files per second and peak memory. We want to
// be faster than every one of them on every kind, and to peak under 3 times the text of the
// kind's largest file.
//
// How it measures:
//  - ours: one child process (this program, `--read KIND FILE…`) reads every file of a kind one
//    after the other as the import does: the whole file read at once, then the kind's reader
//    from the readers' table. Its peak (ru_maxrss) is given whole and above the program's own
//    start-up (the same child given no file: code, ICU, GLib, libxml2…), and the latter as a
//    multiple of the largest text our reader gave for the kind, which is what the memory goal
//    is judged on;
//  - the peers: each once per file as a shell user runs it (its time summed, its peak the
//    largest of its runs), LibreOffice once per kind for the whole batch, since its start-up
//    alone takes seconds (its profile made before the clock starts). LibreOffice writes text
//    for the Writer kinds and PDF for the slides, where it has no text export. A peer that is
//    not installed is reported as missing; one that leaves files unread is reported with how
//    many it read.
//  - --peer-sample K: pandoc and LibreOffice (about 10 s a MB on two cores) read only every K-th
//    file of the kind's list sorted by size, so the sample keeps the corpus' spread of sizes;
//    the row says it was a sample and of how many files. Ours, antiword, catdoc and unrtf
//    always read every file.
// Every row is printed as soon as it is measured; each kind ends with its verdicts.
//
//   bench-documents [--data FOLDER] [--count N] [--kinds docx,odt,…] [--peer-sample K] [--no-peers]
// The corpus is in build/bench-data/documents (FOLDER/<kind>/) unless --data names another; a
// kind with no files there makes this program run make_corpus.py first (N per kind, default
// 200: it takes pandoc and LibreOffice the better part of an hour).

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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "documents/readers/reader.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

enum class Output { discard, capture, inherit };

// Runs argv as a child and measures it: wall time and ru_maxrss, which covers the descendants it
// waited for (LibreOffice's launcher waits for soffice.bin).
Run run_child(const std::vector<std::string>& argv, Output output = Output::discard, std::string* captured = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (output == Output::capture && pipe(pipe_fds) != 0) return {};
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (output == Output::capture) dup2(pipe_fds[1], STDOUT_FILENO);
    if (output == Output::discard && null >= 0) dup2(null, STDOUT_FILENO);
    if (output != Output::inherit && null >= 0) dup2(null, STDERR_FILENO);
    if (output == Output::capture) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (output == Output::capture) {
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      if (captured) captured->append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds, usage.ru_maxrss / 1024.0};
}

bool installed(const std::string& program) {
  return run_child({"sh", "-c", "command -v " + program}).ok;
}

// `bench-documents --read KIND FILE…`, the child that measures ours: prints the largest text
// the reader gave, how many files failed, and the first failure.
int read_files(const std::string& kind, const std::vector<std::string>& files) {
  using namespace corvia::documents::readers;
  const Reader* reader = find_reader(kind);
  if (reader == nullptr) return 2;
  std::size_t largest = 0;
  std::size_t failed = 0;
  std::string first_error;
  for (const auto& path : files) {
    std::string bytes;
    {
      std::ifstream file(path, std::ios::binary);
      bytes.resize(static_cast<std::size_t>(fs::file_size(path)));
      file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto pages = reader->read(ReaderInput{bytes, kind, {}});
    if (!pages) {
      if (failed++ == 0) first_error = path + ": " + pages.error().message();
      continue;
    }
    std::size_t text = 0;
    for (const auto& page : *pages) text += page.text.size();
    largest = std::max(largest, text);
  }
  std::printf("%zu %zu\n%s\n", largest, failed, first_error.c_str());
  return 0;
}

// The files of a kind, smallest first (a sample taken every K-th keeps the spread of sizes).
// Hidden files are a writer's unfinished output.
std::vector<std::string> files_of(const fs::path& folder, const std::string& kind) {
  std::vector<std::pair<std::uintmax_t, std::string>> found;
  if (!fs::is_directory(folder)) return {};
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with(".") && entry.path().extension() == "." + kind) {
      found.emplace_back(entry.file_size(), entry.path().string());
    }
  }
  std::ranges::sort(found);
  std::vector<std::string> out;
  for (auto& [size, path] : found) out.push_back(std::move(path));
  return out;
}

std::vector<std::string> every_kth(const std::vector<std::string>& files, std::size_t k) {
  if (k <= 1) return files;
  std::vector<std::string> out;
  for (std::size_t i = k / 2; i < files.size(); i += k) out.push_back(files[i]);
  return out;
}

// A peer's measurement: how many files it was given and read, and the run.
struct PeerRun {
  std::string name;
  std::size_t given = 0;
  std::size_t read = 0;
  Run run;
  bool missing = false;
};

PeerRun per_file(const std::string& name, const std::vector<std::string>& program,
                 const std::vector<std::string>& files) {
  PeerRun out{name, files.size(), 0, {true, 0, 0}, false};
  for (const auto& file : files) {
    auto argv = program;
    argv.push_back(file);
    const Run one = run_child(argv);
    out.run.seconds += one.seconds;
    out.run.peak_mib = std::max(out.run.peak_mib, one.peak_mib);
    if (one.ok) ++out.read;
  }
  out.run.ok = out.read > 0;
  return out;
}

// LibreOffice headless converting the batch in one office; a file it read is one it wrote out.
PeerRun libreoffice(const std::vector<std::string>& files, const std::string& target, const fs::path& work) {
  const fs::path out = work / "out";
  fs::remove_all(out);
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (work / "profile").string(),
                                   "--headless", "--convert-to", target, "--outdir", out.string()};
  argv.insert(argv.end(), files.begin(), files.end());
  PeerRun result{"libreoffice", files.size(), 0, run_child(argv), false};
  for (const auto& file : files) {
    const auto extension = target.substr(0, target.find(':'));
    if (fs::exists(out / (fs::path(file).stem().string() + "." + extension))) ++result.read;
  }
  result.run.ok = result.read > 0;
  fs::remove_all(out);
  return result;
}

constexpr double mib = 1024.0 * 1024.0;

void print_header() {
  std::printf("| kind | reader | files | seconds | files/s | peak MiB | above start-up MiB | × largest text | note |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
}

void print_peer(const std::string& kind, const PeerRun& peer, std::size_t all) {
  if (peer.missing) {
    std::printf("| %s | %s | | | | | | | missing (not installed) |\n", kind.c_str(), peer.name.c_str());
    return;
  }
  std::string note;
  if (peer.given < all) note = "sample: " + std::to_string(peer.given) + " of " + std::to_string(all) + " files";
  if (peer.read < peer.given) {
    if (!note.empty()) note += "; ";
    note += "read " + std::to_string(peer.read) + " of " + std::to_string(peer.given);
  }
  if (!peer.run.ok) {
    std::printf("| %s | %s | %zu | %.1f | | | | | failed on every file%s%s |\n", kind.c_str(), peer.name.c_str(),
                peer.given, peer.run.seconds, note.empty() ? "" : "; ", note.c_str());
    return;
  }
  std::printf("| %s | %s | %zu | %.1f | %.2f | %.1f | | | %s |\n", kind.c_str(), peer.name.c_str(), peer.given,
              peer.run.seconds, peer.given / peer.run.seconds, peer.run.peak_mib, note.c_str());
}

struct Kind {
  std::string name;
  bool pandoc;             // pandoc 2.17 reads it (it has no reader for slides, doc, rtf or mail)
  std::string office;      // LibreOffice's --convert-to target
  std::vector<std::vector<std::string>> tools;  // fast peers, once per file on every file
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--read") {
    return read_files(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  fs::path data = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "documents";
  int count = 200;
  std::size_t sample = 1;
  bool peers = true;
  std::optional<std::string> only;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) data = args[++i];
    else if (args[i] == "--count" && i + 1 < args.size()) count = std::atoi(args[++i].c_str());
    else if (args[i] == "--peer-sample" && i + 1 < args.size()) sample = std::max(1, std::atoi(args[++i].c_str()));
    else if (args[i] == "--kinds" && i + 1 < args.size()) only = "," + args[++i] + ",";
    else if (args[i] == "--no-peers") peers = false;
    else {
      std::fprintf(stderr, "usage: bench-documents [--data FOLDER] [--count N] [--kinds docx,odt,…] "
                           "[--peer-sample K] [--no-peers]\n");
      return 2;
    }
  }
  const std::string text = "txt:Text (encoded):UTF8";
  const std::vector<Kind> kinds = {
      {"docx", true, text, {}},
      {"odt", true, text, {}},
      {"pptx", false, "pdf", {}},
      {"odp", false, "pdf", {}},
      {"html", true, text, {}},
      {"epub", true, text, {}},
      {"doc", false, text, {{"antiword"}, {"catdoc"}}},
      {"rtf", false, text, {{"unrtf", "--text"}}},
      {"eml", false, text, {}},
      {"mbox", false, text, {}},
  };
  const auto wanted = [&](const Kind& kind) { return !only || only->find("," + kind.name + ",") != std::string::npos; };

  bool incomplete = false;
  for (const auto& kind : kinds) incomplete = incomplete || (wanted(kind) && files_of(data / kind.name, kind.name).empty());
  if (incomplete) {
    const fs::path script = fs::path(CORVIA_SOURCE_DIR) / "bench" / "documents" / "make_corpus.py";
    std::printf("Writing the corpus into %s (%d per kind; pandoc and LibreOffice take long):\n  python3 %s %s %d\n",
                data.c_str(), count, script.c_str(), data.c_str(), count);
    std::fflush(stdout);
    if (!run_child({"python3", script.string(), data.string(), std::to_string(count)}, Output::inherit).ok) {
      std::fprintf(stderr, "bench-documents: make_corpus.py failed\n");
      return 1;
    }
  }

  // A row as soon as it is measured: the LibreOffice rows take minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const bool have_pandoc = installed("pandoc");
  const bool have_office = installed("soffice");
  const fs::path work = fs::temp_directory_path() / ("bench-documents-" + std::to_string(getpid()));
  fs::create_directories(work);
  if (peers && have_office) {
    // LibreOffice's first start writes its profile: done once here, outside every measurement.
    run_child({"soffice", "-env:UserInstallation=file://" + (work / "profile").string(), "--headless",
               "--terminate_after_init"});
  }
  std::printf("corpus %s; peers: %s\n", data.c_str(),
              !peers ? "none (--no-peers)"
              : sample > 1 ? ("pandoc and LibreOffice read every " + std::to_string(sample) +
                              "-th file of the size-sorted list (a sample); ours, antiword, catdoc and unrtf every file")
                                 .c_str()
                           : "every file");
  print_header();
  std::vector<std::string> verdicts;
  for (const auto& kind : kinds) {
    if (!wanted(kind)) continue;
    const auto files = files_of(data / kind.name, kind.name);
    if (files.empty()) continue;

    std::vector<std::string> ours = {self, "--read", kind.name};
    ours.insert(ours.end(), files.begin(), files.end());
    std::string report;
    const Run run = run_child(ours, Output::capture, &report);
    const Run idle = run_child({self, "--read", kind.name}, Output::capture);
    std::size_t largest = 0;
    std::size_t failed = 0;
    std::string first_error;
    {
      std::istringstream in(report);
      in >> largest >> failed;
      in.ignore();
      std::getline(in, first_error);
    }
    const double above = std::max(run.peak_mib - idle.peak_mib, 0.0);
    const double times_text = largest ? above * mib / static_cast<double>(largest) : 0;
    char summary[128];
    std::snprintf(summary, sizeof summary, "start-up %.1f MiB; largest text %.2f MiB", idle.peak_mib, largest / mib);
    std::string note = summary;
    if (failed) note += "; " + std::to_string(failed) + " failed, first: " + first_error;
    if (!run.ok) {
      std::printf("| %s | corvia | %zu | | | | | | did not finish |\n", kind.name.c_str(), files.size());
      continue;
    }
    const double ours_rate = files.size() / run.seconds;
    std::printf("| %s | corvia | %zu | %.1f | %.2f | %.1f | %.1f | %.2f× | %s |\n", kind.name.c_str(), files.size(),
                run.seconds, ours_rate, run.peak_mib, above, times_text, note.c_str());

    std::vector<PeerRun> measured;
    if (peers) {
      const auto slow = every_kth(files, sample);
      for (const auto& tool : kind.tools) {
        measured.push_back(installed(tool[0]) ? per_file(tool[0], tool, files) : PeerRun{tool[0], 0, 0, {}, true});
        print_peer(kind.name, measured.back(), files.size());
      }
      if (kind.pandoc) {
        measured.push_back(have_pandoc ? per_file("pandoc", {"pandoc", "-t", "plain", "-o", "/dev/null"}, slow)
                                       : PeerRun{"pandoc", 0, 0, {}, true});
        print_peer(kind.name, measured.back(), files.size());
      }
      measured.push_back(have_office ? libreoffice(slow, kind.office, work) : PeerRun{"libreoffice", 0, 0, {}, true});
      print_peer(kind.name, measured.back(), files.size());
    }

    // Verdicts: speed against every peer that read the kind (a sample's rate stands for the
    // whole, as it has the same spread of sizes), memory above start-up against the text.
    std::string slower;
    std::string left_out;
    std::size_t compared = 0;
    for (const auto& peer : measured) {
      if (peer.missing) continue;
      if (!peer.run.ok || peer.read < peer.given) {
        left_out += (left_out.empty() ? "; left out, not reading every file: " : ", ") + peer.name;
        continue;
      }
      ++compared;
      const double rate = peer.given / peer.run.seconds;
      if (rate >= ours_rate) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "%s%s %.2f files/s", slower.empty() ? "" : ", ", peer.name.c_str(), rate);
        slower += buffer;
      }
    }
    char line[768];
    std::snprintf(line, sizeof line, "%-4s speed %s (%.2f files/s; %zu peers compared%s%s%s)   memory %s (%.2f× the largest "
                  "text above start-up; %.2f× whole)%s",
                  kind.name.c_str(), compared == 0 ? "n/a " : slower.empty() ? "PASS" : "FAIL", ours_rate, compared,
                  slower.empty() ? "" : "; as fast or faster: ", slower.c_str(), left_out.c_str(),
                  times_text < 3 ? "PASS" : "FAIL", times_text,
                  largest ? run.peak_mib * mib / static_cast<double>(largest) : 0.0,
                  failed ? "; our reader failed on some files" : "");
    verdicts.emplace_back(line);
  }
  std::printf("\nGoals: faster than every peer on every kind; peak memory above start-up under 3× the largest text.\n");
  for (const auto& verdict : verdicts) std::printf("%s\n", verdict.c_str());
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
