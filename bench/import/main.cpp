// Import throughput and memory. The real program imports a generated corpus of Italian-like
// Markdown and text files (about 225 MB, one file of exactly 100 MiB) as a child process;
// its wall time and peak memory are compared with a floor: the same passages, cut by the
// same chunker, stored with one transaction per file by a bare SQLite loop in this process.
// Then a batch of 200 small files is imported into an empty wiki and into one that holds
// 1,000,000 passages, to see whether a large index slows the import down.
//
// A mixed folder (200 text files, 60 text PDFs of 5-30 pages, 8 scans of 4-12 pages, 20
// workbooks) is imported twice into fresh wikis, one file at a time and with readers working
// ahead, side by side: files/s, the processors' busy share, peak memory of the program and its
// helpers together, and the CPU time of their threads by name.
//
// Goals: the text corpus at least 1.0x the floor's throughput; peak memory at most 3.5x the
// largest file and under 400 MB; per-file time into the large wiki no worse than into the
// empty one, within noise; the mixed folder at least 1.4x faster read ahead than one at a
// time, with the processors at least 85% busy and under 400 MB.
//
// The corpus and the large wiki's database are kept under build/bench-data/import and
// reused; the wikis each run imports into are deleted at its end.
//
// A folder of decompression bombs (bench-import bombs, never part of the default run): an xlsx
// whose shared strings inflate to 1 GiB (the user's 6.8 MB file), one whose shared strings sit
// just under the inflate ratio, an ods cell of a million runs of 1024 spaces, ods repeats past
// their bound and past the text bound, an xlsb shared strings bomb and an xls of 8 million
// shared strings, among ordinary notes and workbooks, imported by the real program read ahead.
// Goal: every bomb refused with the message of its bound, every ordinary file imported, and the
// peak resident memory of the whole import (the program and its helpers together) under 300 MB.
// CORVIA_BENCH_PROGRAM=PATH runs another build of the program (to compare with an older one),
// CORVIA_BENCH_DEADLINE=S kills the import after S seconds (an older build may never finish).
//
// Two builds on the same corpus (bench-import versions, never part of the default run): the text
// corpus imported in one call by this build (or CORVIA_BENCH_PROGRAM) and by
// CORVIA_BENCH_BASELINE=PATH, an older build, each into a fresh wiki it made itself, for
// CORVIA_BENCH_ROUNDS rounds (5), alternating which goes first so that the machine's load falls
// on both alike: the median import time of each, its CPU time and that of its storing threads,
// the size of the database each leaves and its bytes per table and index (SQLite's dbstat).
// Goals against the build before the stemmed index: the import no more than 15% slower, the
// database no more than 30% larger. CORVIA_BENCH_WIKI_SQL=SQL runs on this build's fresh wiki
// before its import, to try a setting FTS5 keeps in the database (automerge, pgsz of the
// stemmed index) without another build.
//
// Usage: bench-import [throughput] [batch] [mixed] [bombs] [versions] — the named parts only
// (all but bombs and versions by default).

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/spreadsheet/bomb_files.hpp"
#include "../common/italian_text.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "documents/chunking.hpp"
#include "documents/discovery.hpp"
#include "util/json.hpp"

extern char** environ;

using namespace corvia;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kHugeFileBytes = 104857600;  // the largest file the import accepts
constexpr int kBatchFiles = 200;
constexpr int kBatchRounds = 5;
constexpr int kLargeWikiPassages = 1'000'000;
constexpr int kLargeWikiPassagesPerDocument = 50;
// Shorter than real passages (up to 1800 code points) so that the database stays near 580 MB;
// what matters here is the number of rows and index entries.
constexpr std::size_t kLargeWikiPassageBytes = 320;
// Written into the ready marker: a different layout or text regenerates the corpus.
constexpr const char* kCorpusVersion = "corpus v3: a Zipf law over stems";
// The large wiki's database, named by its version: v2 has the text of corpus v3 and the
// stemmed index. One made before the stemmed index would be migrated by the first import
// into it, inside the timed batch; it is removed and built again.
constexpr const char* kLargeWikiTemplate = "large-wiki-v2.sqlite3";
constexpr const char* kEarlierLargeWikiTemplates[] = {"large-wiki.sqlite3"};

const fs::path kProgram = [] {
  const char* other = std::getenv("CORVIA_BENCH_PROGRAM");
  return other && *other ? fs::path(other) : fs::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai";
}();
// Set by the bombs part: the child is killed past it (and its run marked so).
std::optional<std::chrono::seconds> g_deadline;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-import: %s\n", what.c_str());
  std::exit(1);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Dirty pages of earlier writes (the corpus, a deleted wiki) are flushed before each timed
// part: otherwise their write-back lands in the middle of it and slows the program's fsyncs.
void settle() { ::sync(); }

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds(const rusage& usage) { return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime); }

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---------------------------------------------------------------------------------------
// Corpus

// ASCII white space at the end goes: the import trims pages and the floor does not, and
// both must cut exactly the same passages.
void strip_end(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
}

std::string markdown_document(bench::ItalianText& text, std::size_t bytes) {
  std::string out = "# " + text.text(40);
  strip_end(out);
  out += "\n\n";
  int section = 1;
  while (out.size() < bytes) {
    if (text.random()() % 4 == 0) {
      out += "## Sezione " + std::to_string(section++) + ": " + text.word() + " " + text.word() + "\n\n";
    }
    if (text.random()() % 6 == 0) {
      for (int i = 0; i < 4; ++i) out += "- " + text.word() + " " + text.word() + " " + text.word() + "\n";
      out += "\n";
    }
    out += text.text(200 + text.random()() % 1400);
    strip_end(out);
    out += "\n\n";
  }
  strip_end(out);
  return out;
}

std::string plain_document(bench::ItalianText& text, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += text.text(300 + text.random()() % 2500);
    strip_end(out);
    out += "\n\n";
  }
  strip_end(out);
  return out;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(static_cast<bool>(out), "cannot write " + path.string());
}

// Exactly `bytes` bytes of valid UTF-8, ending in a full stop: the text is cut after a
// space and the gap filled with "e e … e." (all ASCII).
std::string exact_size_document(bench::ItalianText& text, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  while (out.size() + 4096 < bytes) {
    out += text.text(2000 + text.random()() % 6000);
    strip_end(out);
    out += "\n\n";
  }
  const std::size_t space = out.rfind(' ', bytes - 2);
  out.resize(space + 1);
  std::size_t gap = bytes - out.size();
  if (gap % 2 == 1) {
    while (gap > 1) {
      out += "e ";
      gap -= 2;
    }
    out += ".";
  } else {
    while (gap > 2) {
      out += "e ";
      gap -= 2;
    }
    out += "e.";
  }
  check(out.size() == bytes, "exact size");
  return out;
}

struct FileClass {
  std::string name;
  fs::path folder;
};

// The classes of files, imported one after the other: many small, some medium, a few
// large, and the one 100 MiB file.
std::vector<FileClass> corpus_classes(const fs::path& corpus) {
  return {{"small (2000 x 4-36 KB)", corpus / "small"},
          {"medium (40 x 1 MB)", corpus / "medium"},
          {"large (4 x 10 MB)", corpus / "large"},
          {"huge (1 x 100 MiB)", corpus / "huge"}};
}

// True when `marker` holds `version`: the data beside it was generated by this version.
bool generated_already(const fs::path& marker, std::string_view version) {
  std::ifstream in(marker);
  std::string written;
  return std::getline(in, written) && written == version;
}

void generate_corpus(const fs::path& corpus) {
  const auto marker = corpus / "ready";
  if (generated_already(marker, kCorpusVersion)) return;
  std::printf("generating the corpus under %s (once)...\n", corpus.c_str());
  std::fflush(stdout);
  fs::remove_all(corpus);
  for (const char* sub : {"small", "medium", "large", "huge"}) fs::create_directories(corpus / sub);
  bench::ItalianText text(20250611);
  auto& random = text.random();
  char name[64];
  for (int i = 0; i < 2000; ++i) {
    const std::size_t bytes = 4000 + random() % 32000;
    const bool md = i % 2 == 0;
    std::snprintf(name, sizeof name, "nota-%04d.%s", i, md ? "md" : "txt");
    // Ten folders, as a real archive would have.
    const auto folder = corpus / "small" / ("cartella-" + std::to_string(i % 10));
    fs::create_directories(folder);
    write_file(folder / name, md ? markdown_document(text, bytes) : plain_document(text, bytes));
  }
  for (int i = 0; i < 40; ++i) {
    const bool md = i % 2 == 0;
    std::snprintf(name, sizeof name, "relazione-%02d.%s", i, md ? "md" : "txt");
    write_file(corpus / "medium" / name, md ? markdown_document(text, 1'000'000) : plain_document(text, 1'000'000));
  }
  for (int i = 0; i < 4; ++i) {
    const bool md = i % 2 == 0;
    std::snprintf(name, sizeof name, "archivio-%d.%s", i, md ? "md" : "txt");
    write_file(corpus / "large" / name, md ? markdown_document(text, 10'000'000) : plain_document(text, 10'000'000));
  }
  write_file(corpus / "huge" / "trascrizioni.txt", exact_size_document(text, kHugeFileBytes));
  for (int round = 1; round <= kBatchRounds; ++round) {
    fs::create_directories(corpus / ("batch-" + std::to_string(round)));
    for (int i = 0; i < kBatchFiles; ++i) {
      const std::size_t bytes = 2000 + random() % 10000;
      const bool md = i % 2 == 0;
      std::snprintf(name, sizeof name, "lettera-%03d.%s", i, md ? "md" : "txt");
      write_file(corpus / ("batch-" + std::to_string(round)) / name,
                 md ? markdown_document(text, bytes) : plain_document(text, bytes));
    }
  }
  std::ofstream(marker) << kCorpusVersion << "\n";
}

struct FileSet {
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
};

FileSet file_set(const fs::path& folder) {
  const std::vector<fs::path> roots{folder};
  FileSet set{documents::collect_supported_files(roots)};
  for (const auto& f : set.files) {
    const auto size = fs::file_size(f);
    set.bytes += size;
    set.largest = std::max<std::uint64_t>(set.largest, size);
  }
  return set;
}

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open " + path.string());
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    check(got > 0, "read " + path.string());
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

// ---------------------------------------------------------------------------------------
// The real program as a child process

struct ChildRun {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system, of the program and every child it waited for
  std::uint64_t peak_bytes = 0;  // the largest resident size of one process
  Json output;
  // Sampled while it ran (only when asked): the resident size of the program and all its
  // descendants together, and CPU seconds per thread name ("process/thread").
  std::uint64_t peak_tree_bytes = 0;
  std::map<std::string, double> thread_seconds;
  double machine_busy = 0;  // share of all processors busy over the run, anyone's work
  bool past_deadline = false;  // killed at g_deadline
};

// ---------------------------------------------------------------------------------------
// Watching a process tree through /proc

struct ProcStat {
  std::string comm;
  pid_t parent = 0;
  std::uint64_t ticks = 0;  // utime + stime
  std::uint64_t rss_pages = 0;
};

std::optional<ProcStat> proc_stat(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields from the state on (field 3 of proc(5)): ppid is 4, utime 14, stime 15, rss 24.
  if (fields.size() < 22) return std::nullopt;
  st.parent = std::stoi(fields[1]);
  st.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  st.rss_pages = std::stoull(fields[21]);
  return st;
}

std::vector<pid_t> numeric_entries(const std::string& folder) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  ::closedir(dir);
  return out;
}

// Samples the tree under `root` every 25 ms until stopped.
class TreeSampler {
 public:
  explicit TreeSampler(pid_t root) : root_(root), thread_([this] { run(); }) {}
  ~TreeSampler() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t peak_bytes() const { return peak_pages_ * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
  std::map<std::string, double> thread_seconds() const {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [id, seen] : threads_) out[seen.first] += static_cast<double>(seen.second) / tick;
    return out;
  }

 private:
  void run() {
    while (!done_) {
      std::map<pid_t, ProcStat> all;
      for (const pid_t pid : numeric_entries("/proc")) {
        if (auto st = proc_stat("/proc/" + std::to_string(pid) + "/stat")) all[pid] = std::move(*st);
      }
      std::vector<pid_t> tree;
      for (const auto& [pid, st] : all) {
        for (pid_t at = pid; at > 1;) {
          if (at == root_) {
            tree.push_back(pid);
            break;
          }
          const auto up = all.find(at);
          if (up == all.end()) break;
          at = up->second.parent;
        }
      }
      std::uint64_t pages = 0;
      for (const pid_t pid : tree) {
        pages += all[pid].rss_pages;
        const std::string task = "/proc/" + std::to_string(pid) + "/task";
        for (const pid_t tid : numeric_entries(task)) {
          const auto st = proc_stat(task + "/" + std::to_string(tid) + "/stat");
          if (!st) continue;
          auto& seen = threads_[{pid, tid}];
          seen.first = all[pid].comm + "/" + st->comm;
          seen.second = std::max(seen.second, st->ticks);
        }
      }
      peak_pages_ = std::max(peak_pages_, pages);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  pid_t root_;
  std::atomic<bool> done_{false};
  std::uint64_t peak_pages_ = 0;
  std::map<std::pair<pid_t, pid_t>, std::pair<std::string, std::uint64_t>> threads_;
  std::thread thread_;
};

// Busy and total jiffies of all processors, from the first line of /proc/stat.
std::pair<std::uint64_t, std::uint64_t> machine_jiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const std::uint64_t busy = user + nice + system + irq + softirq + steal;
  return {busy, busy + idle + iowait};
}

// Runs the program and waits for it. Its standard output must be JSON, unless `quiet`:
// then it is returned as text, standard error is dropped and the status is not checked.
ChildRun run_program(const std::vector<std::string>& arguments, const fs::path& data_home, bool quiet = false,
                     const std::vector<std::string>& extra_environment = {}, bool sample = false,
                     const fs::path& program = kProgram) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 && std::strncmp(*e, "CORVIA_IMPORT_READERS=", 22) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back("XDG_DATA_HOME=" + data_home.string());
  env_text.insert(env_text.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto jiffies_before = machine_jiffies();
  std::optional<TreeSampler> sampler;
  if (sample) sampler.emplace(pid);
  std::atomic<bool> finished{false}, killed{false};
  std::thread watchdog;
  if (g_deadline) {
    watchdog = std::thread([&, pid] {
      const auto until = Clock::now() + *g_deadline;
      while (!finished && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!finished) {
        killed = true;
        ::kill(pid, SIGKILL);
      }
    });
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  if (sampler) sampler->stop();  // before the reap, while the program's threads are still listed
  check(::wait4(pid, &status, 0, &usage) == pid, "wait4");
  finished = true;
  if (watchdog.joinable()) watchdog.join();
  ChildRun run;
  run.past_deadline = killed;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto jiffies_after = machine_jiffies();
  if (jiffies_after.second > jiffies_before.second) {
    run.machine_busy = static_cast<double>(jiffies_after.first - jiffies_before.first) /
                       static_cast<double>(jiffies_after.second - jiffies_before.second);
  }
  if (sampler) {
    run.peak_tree_bytes = sampler->peak_bytes();
    run.thread_seconds = sampler->thread_seconds();
  }
  run.cpu_seconds = cpu_seconds(usage);
  run.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  if (quiet || run.past_deadline) {
    run.output = text;
    return run;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("corvia-wiki-ai " + (arguments.empty() ? std::string() : arguments[0]) + " ended with status " +
         std::to_string(status) + "; output: " + text.substr(0, 2000));
  }
  try {
    run.output = Json::parse(text);
  } catch (const std::exception& e) {
    fail("unreadable output of corvia-wiki-ai: " + std::string(e.what()));
  }
  return run;
}

struct Wiki {
  std::int64_t id = 0;
  fs::path root;
};

Wiki create_wiki(const fs::path& data_home, const std::string& name, const fs::path& folder,
                 const fs::path& program = kProgram) {
  fs::create_directories(folder);
  const auto run = run_program({"wiki", "create", name, folder.string(), "--json"}, data_home, false, {}, false, program);
  return {run.output.at("id").get<std::int64_t>(), fs::path(run.output.at("rootPath").get<std::string>())};
}

// "import WIKI_ID PATH... --json" when the program's help lists it, else the generic invoke.
bool has_import_command(const fs::path& data_home, const fs::path& program) {
  const std::string help = run_program({"--help"}, data_home, true, {}, false, program).output.get<std::string>();
  for (std::size_t at = help.find("import"); at != std::string::npos; at = help.find("import", at + 1)) {
    const bool starts_line = at > 0 && help.find_first_not_of(' ', help.rfind('\n', at) + 1) == at;
    if (starts_line && at + 6 < help.size() && help[at + 6] == ' ') return true;
  }
  return false;
}

ChildRun import_with_program(const fs::path& data_home, const Wiki& wiki, const std::vector<fs::path>& folders,
                             const std::vector<std::string>& extra_environment = {}, bool sample = false,
                             bool failures_allowed = false, const fs::path& program = kProgram) {
  static std::map<fs::path, bool> direct_of;
  if (!direct_of.contains(program)) direct_of[program] = has_import_command(data_home, program);
  std::vector<std::string> arguments{"import", std::to_string(wiki.id)};
  Json paths = Json::array();
  for (const auto& folder : folders) {
    arguments.push_back(folder.string());
    paths.push_back(folder.string());
  }
  arguments.push_back("--json");
  ChildRun run = direct_of[program]
                     ? run_program(arguments, data_home, false, extra_environment, sample, program)
                     : run_program({"invoke", "import_documents", Json{{"wikiId", wiki.id}, {"paths", paths}}.dump()},
                                   data_home, false, extra_environment, sample, program);
  if (!failures_allowed && !run.past_deadline) {
    check(run.output.at("failed").empty(), "files failed: " + run.output.at("failed").dump());
  }
  return run;
}

// ---------------------------------------------------------------------------------------
// The floor: the same passages and transactions through bare SQLite

struct Floor {
  database::Connection db;
  database::Statement insert_document;
  database::Statement insert_chunk;
};

Floor open_floor(const fs::path& database_path) {
  fs::create_directories(database_path.parent_path());
  check(database::initialize_wiki(database_path).has_value(), "floor schema");
  auto db = database::Connection::open(database_path);
  check(db.has_value(), "floor open");
  check(db->exec("PRAGMA synchronous=NORMAL").has_value(), "floor pragma");
  auto document =
      db->prepare("INSERT INTO documents(name, original_path, hash, kind, modified_at) VALUES(?1, ?2, ?3, ?4, ?5)");
  auto chunk = db->prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, ?2, ?3, ?4)");
  check(document && chunk, "floor prepare");
  return {std::move(*db), std::move(*document), std::move(*chunk)};
}

struct FloorRun {
  double seconds = 0;
  double cpu_seconds = 0;
  std::uint64_t chunks = 0;
};

FloorRun store_floor(Floor& floor, const FileSet& set) {
  FloorRun run;
  const auto start = Clock::now();
  const double cpu_start = own_cpu_seconds();
  for (const auto& file : set.files) {
    documents::ExtractedDocument document{"", "txt", {{std::nullopt, read_file(file)}}, false};
    const auto passages = documents::chunks(document);
    auto transaction = database::Transaction::begin(floor.db);
    check(transaction.has_value(), "floor begin");
    const std::string path = file.string(), name = file.filename().string();
    floor.insert_document.reset();
    floor.insert_document.bind(1, std::string_view(name))
        .bind(2, std::string_view(path))
        .bind(3, std::string_view("0000"))
        .bind(4, std::string_view("txt"))
        .bind(5, std::int64_t{0});
    check(floor.insert_document.run().has_value(), "floor document");
    const std::int64_t id = floor.db.last_insert_rowid();
    for (const auto& passage : passages) {
      floor.insert_chunk.reset();
      floor.insert_chunk.bind(1, id).bind(4, std::string_view(passage.content));
      if (passage.page) {
        floor.insert_chunk.bind(2, static_cast<std::int64_t>(*passage.page));
      } else {
        floor.insert_chunk.bind_null(2);
      }
      floor.insert_chunk.bind(3, passage.section);
      check(floor.insert_chunk.run().has_value(), "floor chunk");
    }
    check(transaction->commit().has_value(), "floor commit");
    run.chunks += passages.size();
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = own_cpu_seconds() - cpu_start;
  return run;
}

// ---------------------------------------------------------------------------------------
// The wiki of 1,000,000 passages

// Built once in a wiki that the program created, then kept as a database file that each
// run copies over a fresh wiki's own.
fs::path large_wiki_template(const fs::path& base, const fs::path& scratch) {
  for (const char* earlier : kEarlierLargeWikiTemplates) fs::remove(base / earlier);
  const auto template_path = base / kLargeWikiTemplate;
  if (fs::exists(template_path)) return template_path;
  std::printf("building a wiki of %d passages (once)...\n", kLargeWikiPassages);
  std::fflush(stdout);
  const auto data_home = scratch / "template-data";
  const Wiki wiki = create_wiki(data_home, "Archivio grande", scratch / "template-wikis");
  const auto database_path = wiki.root / database::kIndexDatabaseName;
  {
    auto db = database::Connection::open(database_path);
    check(db.has_value(), "open large wiki");
    check(db->exec("PRAGMA synchronous=OFF").has_value(), "pragma");
    auto document = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, ?3, 'txt')");
    auto chunk = db->prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, NULL, NULL, ?2)");
    check(document && chunk, "prepare large wiki");
    bench::ItalianText text(7);
    std::int64_t document_id = 0;
    for (int i = 0; i < kLargeWikiPassages; ++i) {
      if (i % 100'000 == 0) check(db->exec(i == 0 ? "BEGIN" : "COMMIT; BEGIN").has_value(), "batch");
      if (i % kLargeWikiPassagesPerDocument == 0) {
        const std::string name = "documento-" + std::to_string(i / kLargeWikiPassagesPerDocument) + ".txt";
        const std::string path = "/archivio/storico/" + name;
        const std::string hash(64, 'a');
        document->reset();
        document->bind(1, std::string_view(name)).bind(2, std::string_view(path)).bind(3, std::string_view(hash));
        check(document->run().has_value(), "insert document");
        document_id = db->last_insert_rowid();
      }
      std::string content = text.text(kLargeWikiPassageBytes);
      strip_end(content);
      chunk->reset();
      chunk->bind(1, document_id).bind(2, std::string_view(content));
      check(chunk->run().has_value(), "insert chunk");
    }
    check(db->exec("COMMIT").has_value(), "commit");
    check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }
  fs::copy_file(database_path, template_path);
  fs::remove_all(data_home);
  fs::remove_all(scratch / "template-wikis");
  return template_path;
}

// A fresh wiki made by the program, its database then replaced by the large one.
Wiki large_wiki(const fs::path& data_home, const fs::path& folder, const fs::path& template_path) {
  const Wiki wiki = create_wiki(data_home, "Archivio grande", folder);
  const auto database_path = wiki.root / database::kIndexDatabaseName;
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(database_path.string() + suffix);
  fs::copy_file(template_path, database_path, fs::copy_options::overwrite_existing);
  return wiki;
}

std::uint64_t passage_count(const fs::path& database_path) {
  auto db = database::Connection::open(database_path);
  check(db.has_value(), "open");
  auto n = database::query_int64(*db, "SELECT count(*) FROM chunks");
  check(n.has_value(), "count");
  return static_cast<std::uint64_t>(*n);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Row {
  std::uint64_t files = 0, bytes = 0, largest = 0, peak = 0;
  double program_seconds = 0, program_cpu = 0, floor_seconds = 0, floor_cpu = 0;

  void add(const Row& r) {
    files += r.files;
    bytes += r.bytes;
    largest = std::max(largest, r.largest);
    peak = std::max(peak, r.peak);
    program_seconds += r.program_seconds;
    program_cpu += r.program_cpu;
    floor_seconds += r.floor_seconds;
    floor_cpu += r.floor_cpu;
  }
};

void print_row(const std::string& name, const Row& r) {
  std::printf("%-24s %5llu %6.1f | %7.2f %6.2f %7.1f %6.2f | %7.2f %6.2f %6.2f | %5.2f | %7.1f %5.2f\n", name.c_str(),
              static_cast<unsigned long long>(r.files), mib(r.bytes), r.program_seconds, r.program_cpu,
              static_cast<double>(r.files) / r.program_seconds, mib(r.bytes) / r.program_seconds, r.floor_seconds,
              r.floor_cpu, mib(r.bytes) / r.floor_seconds, r.floor_seconds / r.program_seconds, mib(r.peak),
              static_cast<double>(r.peak) / static_cast<double>(r.largest));
  std::fflush(stdout);
}

// Throughput and memory, class by class: the program, then the floor on the same files.
// CPU time beside wall time shows how much of the wall time is waiting for the disk.
void measure_throughput(const fs::path& corpus, const fs::path& scratch, const fs::path& data_home) {
  const Wiki wiki = create_wiki(data_home, "Banco di prova", scratch / "wikis");
  Floor floor = open_floor(scratch / "floor" / "wiki.sqlite3");

  std::printf("\n%-24s %5s %6s | %7s %6s %7s %6s | %7s %6s %6s | %5s | %7s %5s\n", "", "", "", "program", "", "",
              "", "floor", "", "", "", "", "");
  std::printf("%-24s %5s %6s | %7s %6s %7s %6s | %7s %6s %6s | %5s | %7s %5s\n", "class", "files", "MiB", "wall s",
              "cpu s", "files/s", "MiB/s", "wall s", "cpu s", "MiB/s", "ratio", "peakMiB", "xfile");
  Row all;
  std::uint64_t program_chunks = 0, floor_chunks = 0;
  for (const auto& file_class : corpus_classes(corpus)) {
    const FileSet set = file_set(file_class.folder);
    // Both sides read from the page cache.
    for (const auto& f : set.files) (void)read_file(f);
    settle();
    const ChildRun program = import_with_program(data_home, wiki, {file_class.folder});
    settle();
    const FloorRun bare = store_floor(floor, set);
    const auto chunks = program.output.at("chunks").get<std::uint64_t>();
    check(program.output.at("imported").get<std::uint64_t>() == set.files.size(), "not every file imported");
    if (chunks != bare.chunks) {
      std::printf("  warning: %s: program stored %llu passages, floor %llu\n", file_class.name.c_str(),
                  static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(bare.chunks));
    }
    const Row row{set.files.size(), set.bytes,          set.largest,  program.peak_bytes,
                  program.seconds,  program.cpu_seconds, bare.seconds, bare.cpu_seconds};
    print_row(file_class.name, row);
    all.add(row);
    program_chunks += chunks;
    floor_chunks += bare.chunks;
  }
  print_row("all", all);
  std::printf("passages: program %llu, floor %llu\n", static_cast<unsigned long long>(program_chunks),
              static_cast<unsigned long long>(floor_chunks));
  const double ratio = all.floor_seconds / all.program_seconds;
  const double memory_factor = static_cast<double>(all.peak) / static_cast<double>(all.largest);
  std::printf("goal throughput >= 1.0x floor: %.2fx -> %s\n", ratio, ratio >= 1.0 ? "met" : "NOT met");
  std::printf("goal peak memory <= 3.5x largest file (%.1f MiB) and < 400 MB: %.1f MiB = %.2fx -> %s\n",
              mib(all.largest), mib(all.peak), memory_factor,
              memory_factor <= 3.5 && all.peak < 400'000'000 ? "met" : "NOT met");
  std::fflush(stdout);
  fs::remove_all(data_home);
  fs::remove_all(scratch / "wikis");
  fs::remove_all(scratch / "floor");
}

// Time per file of a batch of small files, into an empty wiki and into the large one; the
// two alternate which goes first, so that a drift in the machine's load touches both.
void measure_batch(const fs::path& base, const fs::path& corpus, const fs::path& scratch,
                   const fs::path& data_home) {
  const auto template_path = large_wiki_template(base, scratch);
  const Wiki empty = create_wiki(data_home, "Vuota", scratch / "wikis");
  const Wiki large = large_wiki(data_home, scratch / "wikis", template_path);
  std::printf("\nbatch of %d small files, %d rounds (the large wiki holds %llu passages)\n", kBatchFiles, kBatchRounds,
              static_cast<unsigned long long>(passage_count(large.root / database::kIndexDatabaseName)));
  std::vector<double> empty_ms, large_ms;
  for (int round = 1; round <= kBatchRounds; ++round) {
    const auto batch = corpus / ("batch-" + std::to_string(round));
    for (const auto& f : file_set(batch).files) (void)read_file(f);
    ChildRun into_empty, into_large;
    settle();
    if (round % 2 == 1) {
      into_empty = import_with_program(data_home, empty, {batch});
      settle();
      into_large = import_with_program(data_home, large, {batch});
    } else {
      into_large = import_with_program(data_home, large, {batch});
      settle();
      into_empty = import_with_program(data_home, empty, {batch});
    }
    check(into_empty.output.at("imported") == kBatchFiles && into_large.output.at("imported") == kBatchFiles,
          "batch not imported");
    empty_ms.push_back(into_empty.seconds * 1000 / kBatchFiles);
    large_ms.push_back(into_large.seconds * 1000 / kBatchFiles);
    std::printf("  round %d: empty wiki %.2f ms/file, large wiki %.2f ms/file\n", round, empty_ms.back(),
                large_ms.back());
    std::fflush(stdout);
  }
  const double empty_median = median(empty_ms), large_median = median(large_ms);
  // Noise: half the spread of the rounds into the empty wiki, at least 10 % of its median.
  const auto [low, high] = std::minmax_element(empty_ms.begin(), empty_ms.end());
  const double noise = std::max(0.10 * empty_median, (*high - *low) / 2);
  std::printf("median: empty %.2f ms/file, large %.2f ms/file (%.2fx)\n", empty_median, large_median,
              large_median / empty_median);
  std::printf("goal large wiki no slower per file (within %.2f ms): %s\n", noise,
              large_median <= empty_median + noise ? "met" : "NOT met");
  fs::remove_all(data_home);
  fs::remove_all(scratch / "wikis");
}

// ---------------------------------------------------------------------------------------
// Two builds of the program on the same corpus

// Bytes of the wiki's database as the program left it (its log included, if any).
std::uint64_t wiki_bytes(const fs::path& database_path) {
  std::uint64_t bytes = fs::file_size(database_path);
  const fs::path wal = database_path.string() + "-wal";
  if (fs::exists(wal)) bytes += fs::file_size(wal);
  return bytes;
}

// Where a database's bytes are: the pages of each table and index (FTS5's shadow tables
// apart), and the free pages, largest first.
std::vector<std::pair<std::string, std::uint64_t>> bytes_by_table(const fs::path& database_path) {
  auto db = database::Connection::open(database_path);
  check(db.has_value(), "open " + database_path.string());
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto statement = db->prepare("SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC");
  check(statement.has_value(), "dbstat");
  for (;;) {
    auto row = statement->step();
    check(row.has_value(), "dbstat");
    if (!*row) break;
    out.emplace_back(statement->column_text(0), static_cast<std::uint64_t>(statement->column_int64(1)));
  }
  auto free_pages = database::query_int64(*db, "PRAGMA freelist_count");
  auto page_size = database::query_int64(*db, "PRAGMA page_size");
  check(free_pages && page_size, "freelist");
  out.emplace_back("(free pages)", static_cast<std::uint64_t>(*free_pages * *page_size));
  return out;
}

struct VersionRuns {
  std::string name;
  fs::path program;
  std::vector<double> seconds, cpu, writer_cpu, bytes;
  std::uint64_t passages = 0, peak = 0;
  std::vector<std::pair<std::string, std::uint64_t>> tables;  // of the last run
  std::map<std::string, double> threads;                      // of the last run
};

// The CPU seconds of the program's threads without a name of their own: the main thread, the
// command pools and the import's writer, which stores every file (and so runs the index's
// tokenizers); the readers are "lettore", a file's extraction "estrazione".
double unnamed_thread_seconds(const ChildRun& run) {
  double seconds = 0;
  for (const auto& [thread, cpu] : run.thread_seconds) {
    const auto slash = thread.find('/');
    if (slash != std::string::npos && thread.substr(0, slash) == thread.substr(slash + 1)) seconds += cpu;
  }
  return seconds;
}

// The whole text corpus imported in one call by the program under test and by a baseline
// build (CORVIA_BENCH_BASELINE), round after round, alternating which goes first, into fresh
// wikis: import time, CPU time, the database's size and where its bytes are.
// CORVIA_BENCH_WIKI_SQL, when set, runs on the wiki of the program under test after it is
// made and before the import (to try an index setting kept in the database, such as FTS5's
// automerge or pgsz, without another build).
void measure_versions(const fs::path& corpus, const fs::path& scratch) {
  const char* baseline = std::getenv("CORVIA_BENCH_BASELINE");
  check(baseline && *baseline, "the versions part needs CORVIA_BENCH_BASELINE=PATH (the program to compare with)");
  const char* rounds_text = std::getenv("CORVIA_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
  const char* wiki_sql = std::getenv("CORVIA_BENCH_WIKI_SQL");
  std::vector<VersionRuns> versions{{"this", kProgram, {}, {}, {}, {}, 0, 0, {}, {}},
                                    {"baseline", fs::path(baseline), {}, {}, {}, {}, 0, 0, {}, {}}};
  std::vector<fs::path> folders;
  std::uint64_t corpus_bytes = 0;
  std::size_t corpus_files = 0;
  for (const auto& file_class : corpus_classes(corpus)) {
    folders.push_back(file_class.folder);
    const FileSet set = file_set(file_class.folder);
    for (const auto& f : set.files) (void)read_file(f);
    corpus_bytes += set.bytes;
    corpus_files += set.files.size();
  }
  std::printf("\nthe text corpus (%zu files, %.1f MiB) imported in one call, %d rounds\n", corpus_files,
              mib(corpus_bytes), rounds);
  std::printf("  this:     %s%s\n  baseline: %s\n", kProgram.c_str(),
              wiki_sql ? (std::string(" (wiki prepared with: ") + wiki_sql + ")").c_str() : "", baseline);
  std::printf("%-8s %-9s %8s %8s %9s %9s %9s\n", "round", "program", "wall s", "cpu s", "store s", "peakMiB", "wiki MB");
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    double round_seconds[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      // Odd rounds start with the program under test, even rounds with the baseline.
      const std::size_t v = round % 2 == 1 ? static_cast<std::size_t>(turn) : static_cast<std::size_t>(1 - turn);
      auto& version = versions[v];
      const fs::path data_home = scratch / ("versions-" + version.name) / "data";
      const fs::path wikis = scratch / ("versions-" + version.name) / "wikis";
      const Wiki wiki = create_wiki(data_home, "Banco di prova", wikis, version.program);
      const auto database_path = wiki.root / database::kIndexDatabaseName;
      if (v == 0 && wiki_sql) {
        auto db = database::Connection::open(database_path);
        check(db.has_value() && db->exec(wiki_sql).has_value(), std::string("CORVIA_BENCH_WIKI_SQL failed: ") + wiki_sql);
      }
      settle();
      const ChildRun run = import_with_program(data_home, wiki, folders, {}, true, false, version.program);
      check(run.output.at("imported").get<std::uint64_t>() == corpus_files, "not every file imported");
      const auto passages = run.output.at("chunks").get<std::uint64_t>();
      check(version.passages == 0 || version.passages == passages, "another passage count than the last round");
      version.passages = passages;
      const std::uint64_t bytes = wiki_bytes(database_path);
      version.seconds.push_back(run.seconds);
      version.cpu.push_back(run.cpu_seconds);
      version.writer_cpu.push_back(unnamed_thread_seconds(run));
      version.bytes.push_back(static_cast<double>(bytes));
      version.peak = std::max(version.peak, run.peak_tree_bytes);
      round_seconds[v] = run.seconds;
      std::printf("%-8d %-9s %8.2f %8.2f %9.2f %9.1f %9.1f\n", round, version.name.c_str(), run.seconds,
                  run.cpu_seconds, version.writer_cpu.back(), mib(run.peak_tree_bytes),
                  static_cast<double>(bytes) / 1e6);
      std::fflush(stdout);
      if (round == rounds) {
        version.tables = bytes_by_table(database_path);
        version.threads = run.thread_seconds;
      }
      fs::remove_all(scratch / ("versions-" + version.name));
    }
    ratios.push_back(round_seconds[0] / round_seconds[1]);
  }
  check(versions[0].passages == versions[1].passages, "the two programs stored different passage counts");
  std::printf("passages stored by each: %llu\n", static_cast<unsigned long long>(versions[0].passages));
  for (const auto& version : versions) {
    const auto [low, high] = std::minmax_element(version.seconds.begin(), version.seconds.end());
    std::printf("%-9s import median %.2f s (%.2f-%.2f), CPU median %.2f s, storing threads median %.2f s, "
                "wiki %.1f MB, peak %.1f MiB\n",
                version.name.c_str(), median(version.seconds), *low, *high, median(version.cpu),
                median(version.writer_cpu), median(version.bytes) / 1e6, mib(version.peak));
  }
  std::printf("where the bytes are (the last round), MB:\n  %-28s %10s %10s\n", "table or index", "this", "baseline");
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tables;
  for (std::size_t v = 0; v < 2; ++v) {
    for (const auto& [name, bytes] : versions[v].tables) (v == 0 ? tables[name].first : tables[name].second) = bytes;
  }
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [name, both] : tables) order.emplace_back(std::max(both.first, both.second), name);
  std::ranges::sort(order, std::greater<>());
  for (const auto& [largest, name] : order) {
    std::printf("  %-28s %10.1f %10.1f\n", name.c_str(), static_cast<double>(tables[name].first) / 1e6,
                static_cast<double>(tables[name].second) / 1e6);
  }
  for (const auto& version : versions) {
    std::printf("threads of %s, the last round (CPU s, sampled every 25 ms):\n", version.name.c_str());
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [thread, seconds] : version.threads) rows.emplace_back(seconds, thread);
    std::ranges::sort(rows, std::greater<>());
    for (const auto& [seconds, thread] : rows) {
      if (seconds >= 0.05) std::printf("  %-40s %8.2f\n", thread.c_str(), seconds);
    }
  }
  const double time_ratio = median(versions[0].seconds) / median(versions[1].seconds);
  const double size_ratio = median(versions[0].bytes) / median(versions[1].bytes);
  std::printf("import time, this / baseline: %.3f (median of the rounds' ratios %.3f)\n", time_ratio, median(ratios));
  std::printf("goal import no more than 15%% slower than the baseline: %.1f%% -> %s\n", 100 * (time_ratio - 1),
              time_ratio <= 1.15 ? "met" : "NOT met");
  std::printf("goal wiki no more than 30%% larger than the baseline's: %.1f%% -> %s\n", 100 * (size_ratio - 1),
              size_ratio <= 1.30 ? "met" : "NOT met");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// The mixed folder, one at a time and read ahead

constexpr const char* kMixedVersion = "mixed v1";

void generate_mixed(const fs::path& mixed) {
  const auto marker = mixed / "ready";
  if (generated_already(marker, kMixedVersion)) return;
  std::printf("generating the mixed folder under %s (once)...\n", mixed.c_str());
  std::fflush(stdout);
  fs::remove_all(mixed);
  fs::create_directories(mixed / "testi");
  bench::ItalianText text(20251215);
  char name[64];
  for (int i = 0; i < 200; ++i) {
    const std::size_t bytes = 4000 + text.random()() % 32000;
    const bool md = i % 2 == 0;
    std::snprintf(name, sizeof name, "nota-%03d.%s", i, md ? "md" : "txt");
    write_file(mixed / "testi" / name, md ? markdown_document(text, bytes) : plain_document(text, bytes));
  }
  const fs::path fixture_scripts = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
  const std::string command = "python3 '" + (fs::path(CORVIA_SOURCE_DIR) / "bench" / "import" / "make_mixed_pdfs.py").string() +
                              "' '" + fixture_scripts.string() + "' '" + (mixed / "pdf").string() + "'";
  check(std::system(command.c_str()) == 0, "make_mixed_pdfs.py failed");
  // 20 workbooks: the generated ones and those written by office programs, in turn.
  std::vector<fs::path> workbooks;
  const fs::path sheets = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets";
  for (const auto& folder : {sheets, sheets / "real"}) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto file = entry.path().filename().string();
      const auto extension = entry.path().extension().string();
      if (entry.is_regular_file() && !file.starts_with("vuoto") && extension.size() > 1 &&
          documents::is_spreadsheet_kind(documents::ascii_lower(extension.substr(1)))) {
        found.push_back(entry.path());
      }
    }
    std::ranges::sort(found);
    workbooks.insert(workbooks.end(), found.begin(), found.end());
  }
  check(workbooks.size() >= 20, "fewer than 20 workbook fixtures");
  fs::create_directories(mixed / "fogli");
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "foglio-%02d-", i);
    fs::copy_file(workbooks[i], mixed / "fogli" / (name + workbooks[i].filename().string()));
  }
  std::ofstream(marker) << kMixedVersion << "\n";
}

void print_mixed(const std::string& name, const ChildRun& run, std::size_t files, unsigned processors) {
  const double busy = run.cpu_seconds / (run.seconds * processors);
  std::printf("%-14s %7.2f %7.2f %7.1f%% %7.1f%% %8.1f %8.1f\n", name.c_str(), run.seconds,
              static_cast<double>(files) / run.seconds, 100 * busy, 100 * run.machine_busy, mib(run.peak_tree_bytes),
              mib(run.peak_bytes));
}

void print_threads(const std::string& name, const ChildRun& run) {
  std::printf("threads of %s (CPU s, sampled every 25 ms; threads shorter than that are in the remainder):\n",
              name.c_str());
  double listed = 0;
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [thread, seconds] : run.thread_seconds) rows.emplace_back(seconds, thread);
  std::ranges::sort(rows, std::greater<>());
  for (const auto& [seconds, thread] : rows) {
    listed += seconds;
    if (seconds >= 0.05) std::printf("  %-40s %8.2f\n", thread.c_str(), seconds);
  }
  std::printf("  %-40s %8.2f\n", "(remainder: short threads, rounding)", std::max(0.0, run.cpu_seconds - listed));
}

void measure_mixed(const fs::path& base, const fs::path& scratch, const fs::path& data_home) {
  const fs::path mixed = base / "mixed";
  generate_mixed(mixed);
  const FileSet set = file_set(mixed);
  for (const auto& f : set.files) (void)read_file(f);
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  std::printf("\nmixed folder: %zu files, %.1f MiB, %u processors\n", set.files.size(), mib(set.bytes), processors);
  std::printf("%-14s %7s %7s %8s %8s %8s %8s\n", "", "wall s", "files/s", "busy", "machine", "peakMiB", "1procMiB");
  const Wiki one_wiki = create_wiki(data_home, "Uno alla volta", scratch / "wikis");
  const Wiki ahead_wiki = create_wiki(data_home, "In anticipo", scratch / "wikis");
  settle();
  const ChildRun one = import_with_program(data_home, one_wiki, {mixed}, {"CORVIA_IMPORT_READERS=0"}, true, true);
  print_mixed("one at a time", one, set.files.size(), processors);
  settle();
  const ChildRun ahead = import_with_program(data_home, ahead_wiki, {mixed}, {}, true, true);
  print_mixed("read ahead", ahead, set.files.size(), processors);
  check(one.output.at("items") == ahead.output.at("items"), "the two imports reported different items");
  if (!ahead.output.at("failed").empty()) std::printf("failed (both): %s\n", ahead.output.at("failed").dump().c_str());
  print_threads("one at a time", one);
  print_threads("read ahead", ahead);
  const double speedup = one.seconds / ahead.seconds;
  const double busy = ahead.cpu_seconds / (ahead.seconds * processors);
  const std::uint64_t peak = std::max(one.peak_tree_bytes, ahead.peak_tree_bytes);
  std::printf("goal read ahead >= 1.4x one at a time: %.2fx -> %s\n", speedup, speedup >= 1.4 ? "met" : "NOT met");
  std::printf("goal processors >= 85%% busy read ahead: %.1f%% -> %s\n", 100 * busy, busy >= 0.85 ? "met" : "NOT met");
  std::printf("goal peak memory < 400 MB: %.1f MiB -> %s\n", mib(peak), peak < 400'000'000 ? "met" : "NOT met");
  std::fflush(stdout);
  fs::remove_all(data_home);
  fs::remove_all(scratch / "wikis");
}

// ---------------------------------------------------------------------------------------
// Decompression bombs

struct Bomb {
  const char* file;
  const char* expected;  // the end of its message
  std::function<std::string()> make;
};

void measure_bombs(const fs::path& scratch, const fs::path& data_home) {
  if (const char* seconds = std::getenv("CORVIA_BENCH_DEADLINE")) g_deadline = std::chrono::seconds(std::atoi(seconds));
  const fs::path folder = scratch / "bombe";
  fs::create_directories(folder / "normali");
  const std::vector<Bomb> bombs = {
      {"stringhe-1gib.xlsx", "la parte «xl/sharedStrings.xml» si espande più di 100 volte (possibile bomba di decompressione)",
       [] { return bombs::xlsx_shared_strings_bomb(63'161'284); }},
      {"stringhe-al-limite.xlsx", "le stringhe condivise superano 64 MiB",
       [] { return bombs::xlsx_strings_near_ratio(800'000, 500); }},
      {"spazi.ods", "una cella supera 1 MiB di testo", [] { return bombs::ods_space_bomb(1'000'000); }},
      {"ripetizioni.ods", "le celle ripetute superano 16777216", [] { return bombs::ods_repeat_bomb(1 << 20, 17, "x"); }},
      {"testo.ods", "il testo del foglio supera il limite di memoria",
       [] { return bombs::ods_repeat_bomb(1 << 20, 8, "venti caratteri qui!"); }},
      {"stringhe.xlsb", "la parte «xl/sharedStrings.bin» si espande più di 100 volte (possibile bomba di decompressione)",
       [] { return bombs::xlsb_shared_strings_bomb(40'000'000, "aaaaaaaaaa"); }},
      {"stringhe.xls", "le stringhe condivise sono più di 8388608", [] { return bombs::xls_sst(8'388'609, ""); }},
  };
  std::printf("\nbombs: building %zu under %s...\n", bombs.size(), folder.c_str());
  std::fflush(stdout);
  for (const auto& bomb : bombs) {
    const std::string bytes = bomb.make();
    check(!bytes.empty(), std::string("could not build ") + bomb.file);
    write_file(folder / bomb.file, bytes);
    std::printf("  %-26s %9.1f KiB\n", bomb.file, static_cast<double>(bytes.size()) / 1024);
  }
  // Ordinary files beside them: notes, and every workbook written by an office program.
  bench::ItalianText text(20251216);
  for (int i = 0; i < 40; ++i) {
    write_file(folder / "normali" / ("nota-" + std::to_string(i) + ".md"), markdown_document(text, 20'000));
  }
  std::size_t ordinary = 40;
  const fs::path real = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets" / "real";
  for (const auto& entry : fs::directory_iterator(real)) {
    fs::copy_file(entry.path(), folder / "normali" / entry.path().filename());
    ++ordinary;
  }
  const Wiki wiki = create_wiki(data_home, "Bombe", scratch / "wikis");
  settle();
  const ChildRun run = import_with_program(data_home, wiki, {folder}, {}, true, true);
  std::printf("import of %zu bombs and %zu ordinary files: %.1f s, peak %.0f MB (program and helpers together), "
              "%.0f MB (one process)%s\n",
              bombs.size(), ordinary, run.seconds, static_cast<double>(run.peak_tree_bytes) / 1e6,
              static_cast<double>(run.peak_bytes) / 1e6,
              run.past_deadline ? ", KILLED at the deadline" : "");
  bool all_refused = !run.past_deadline;
  if (!run.past_deadline) {
    const Json& failed = run.output.at("failed");
    for (const auto& bomb : bombs) {
      std::string message;
      for (const auto& line : failed) {
        const std::string entry = line.get<std::string>();
        if (entry.find(std::string("/") + bomb.file + ": ") != std::string::npos) message = entry.substr(entry.find(": ") + 2);
      }
      const bool refused = message.ends_with(bomb.expected);
      all_refused = all_refused && refused;
      std::printf("  %-26s %s\n", bomb.file, message.empty() ? "NOT refused" : message.c_str());
    }
    const auto imported = run.output.at("imported").get<std::uint64_t>();
    std::printf("ordinary files imported: %llu of %zu\n", static_cast<unsigned long long>(imported), ordinary);
    all_refused = all_refused && failed.size() == bombs.size() && imported == ordinary;
  }
  std::printf("goal every bomb refused with its message, every ordinary file imported: %s\n", all_refused ? "met" : "NOT met");
  std::printf("goal peak memory of the whole import < 300 MB: %.0f MB -> %s\n", static_cast<double>(run.peak_tree_bytes) / 1e6,
              run.peak_tree_bytes < 300'000'000 && !run.past_deadline ? "met" : "NOT met");
  std::fflush(stdout);
  fs::remove_all(data_home);
  fs::remove_all(scratch / "wikis");
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  bool throughput = argc == 1, batch = argc == 1, mixed = argc == 1, bombs_part = false, versions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view part = argv[i];
    if (part == "throughput") {
      throughput = true;
    } else if (part == "batch") {
      batch = true;
    } else if (part == "mixed") {
      mixed = true;
    } else if (part == "bombs") {
      bombs_part = true;
    } else if (part == "versions") {
      versions = true;
    } else {
      fail("unknown part \"" + std::string(part) + "\" (throughput, batch, mixed, bombs, versions)");
    }
  }
  const fs::path base = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "import";
  const fs::path corpus = base / "corpus";
  const fs::path scratch = base / "scratch";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  if (throughput || batch || versions) generate_corpus(corpus);

  const auto data_home = scratch / "data";
  if (throughput) measure_throughput(corpus, scratch, data_home);
  if (batch) measure_batch(base, corpus, scratch, data_home);
  if (mixed) measure_mixed(base, scratch, data_home);
  if (bombs_part) measure_bombs(scratch, data_home);
  if (versions) measure_versions(corpus, scratch);
  fs::remove_all(scratch);
  return 0;
}
