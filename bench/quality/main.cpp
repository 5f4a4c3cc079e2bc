// Retrieval quality on real Italian documentation nobody here wrote: how often the four
// passages a question retrieves include one from a document that answers it.
//
// The corpus is Debian's Italian LibreOffice help (the shared part, Writer, Calc, Draw and
// Impress) and Debian Reference (one file per chapter section), turned into Markdown files
// named after their pages' titles by make_corpus.py. prepare_corpus.sh installs the two
// packages with apt-get when they are missing (root, or sudo) and runs the conversion into
// build/bench-data/quality/corpus, again whenever make_corpus.py changes. The corpus is
// imported into a fresh wiki in a temporary folder through the import itself
// (import_documents_with_progress, readers working ahead as in the application).
//
// The questions, questions.tsv beside this file, were written by hand as people ask them
// (paraphrased, some with typos or everyday words for the manual's terms), each with the
// files that answer it. Every ranking variant of the table below runs every question, as
// its search text (search_text with no earlier turns), and is scored over its four passages:
//   hit@1  the first passage comes from an answering file
//   hit@4  one of the four does
//   MRR    mean over the questions of 1/rank of the first such passage (0 when none of four)
// The variants: "classic" (Ranking::classic), "italian" (the default RankingRecipe), stems
// alone ("stems"), each other idea of the recipe on top of stems alone ("stems+fields", ...;
// titles, typos and the share of words need the stemmed index), stop words and the cap also
// on the classic terms ("classic+stop_words", "classic+per_document"), and the default with
// each idea taken out ("italian-stems", ...). A wiki kept with --reuse was indexed by the
// tokenizer of its day: after changing the Italian tokenizer, delete the folder.
//
// No goal is set here: the figures compare rankings on the same questions. Each variant's
// per-question record (question, expected files, the four documents returned, rank of the
// first hit, 0 for none) goes to build/bench-data/quality/results/<variant>.csv, the figures of
// all variants to summary.csv beside them.
//
//   bench-quality [--reuse DIR] [--only NAME] [--questions FILE]
//   bench-quality contents ...   contents and index pages against the pages they point to
//                                (contents.cpp)
//     --reuse DIR   keep the imported wiki in DIR and use it again on the next run (imported
//                   again when the corpus changed); DIR must be empty, missing or one made so
//     --only NAME   run one variant
//     --questions   another question file of the same format

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "import/import.hpp"
#include "system/process.hpp"

using namespace corvia;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCorpusFolders[] = {"libreoffice", "debian-reference"};
constexpr const char* kStampName = "bench-quality.stamp";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-quality: %s\n", what.c_str());
  std::exit(1);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "cannot write " + path.string());
}

// FNV-1a, enough to notice that the converter or the corpus changed.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 1469598103934665603ull) {
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

// ---- the corpus ---------------------------------------------------------------------------

struct Corpus {
  fs::path root;
  std::map<std::string, std::string> folder_of;  // file name -> "libreoffice" or "debian-reference"
  std::uint64_t bytes = 0;
  std::string stamp;  // the fingerprint of the converter, the manuals' versions and the files
};

// The installed versions of the two manuals, empty when either is missing.
std::string manual_versions() {
  auto run = system::run_process(
      "dpkg-query", {"-W", "-f=${Package} ${Version} ${Status}\n", "libreoffice-help-it", "debian-reference-it"});
  if (!run || !run->succeeded()) return {};
  return run->standard_output;
}

// The corpus as make_corpus.py last wrote it, written first when missing, when the converter
// changed since or when the manuals were updated or removed (the fingerprint of the converter
// and the manuals' versions is kept in corpus.version beside the folder).
Corpus prepare_corpus(const fs::path& base) {
  const fs::path source = fs::path(CORVIA_SOURCE_DIR) / "bench" / "quality";
  const auto fingerprint = [&] { return hex(fnv1a(manual_versions(), fnv1a(read_file(source / "make_corpus.py")))); };
  std::string sources = fingerprint();
  const fs::path root = base / "corpus";
  const fs::path version = base / "corpus.version";
  if (!fs::exists(version) || read_file(version) != sources || !fs::exists(root / "manifest.tsv")) {
    std::printf("writing the corpus into %s (once; installs libreoffice-help-it and debian-reference-it when "
                "missing)\n",
                root.c_str());
    std::fflush(stdout);
    fs::create_directories(base);
    fs::remove(version);
    system::ProcessOptions options;
    options.capture_output = false;
    auto run = system::run_process((source / "prepare_corpus.sh").string(), {root.string()}, options);
    check(run.has_value(), "cannot start prepare_corpus.sh: " + (run ? std::string() : run.error().message()));
    check(run->succeeded(), "prepare_corpus.sh failed");
    sources = fingerprint();  // the manuals may have been installed just now
    write_file(version, sources);
  }

  Corpus corpus{root, {}, 0, {}};
  std::uint64_t files_fingerprint = fnv1a(sources);
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const char* folder : kCorpusFolders) {
    check(fs::is_directory(root / folder), "missing corpus folder " + (root / folder).string());
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      check(corpus.folder_of.emplace(name, folder).second, "file name in both corpus folders: " + name);
      files.emplace_back(std::string(folder) + "/" + name, entry.file_size());
      corpus.bytes += entry.file_size();
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, size] : files) {
    files_fingerprint = fnv1a(name + "\t" + std::to_string(size) + "\n", files_fingerprint);
  }
  corpus.stamp = hex(files_fingerprint);
  return corpus;
}

// ---- the wiki -----------------------------------------------------------------------------

struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "bench-quality-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

struct Wiki {
  fs::path root;
  std::optional<double> import_seconds;  // none when an earlier run's import was reused
  std::uint64_t passages = 0;
  std::uint64_t documents = 0;
};

std::uint64_t count(const fs::path& wiki_root, std::string_view sql) {
  auto db = database::Connection::open(wiki_root / database::kIndexDatabaseName);
  check(db.has_value(), "cannot open the wiki's index");
  auto n = database::query_int64(*db, sql);
  check(n.has_value(), "cannot count in the wiki's index");
  return static_cast<std::uint64_t>(*n);
}

// A wiki in `folder` holding the corpus: the one a run made there for the same corpus, or a
// new one imported now. The registry lives in the folder too, so nothing outside it changes.
Wiki wiki_with_corpus(const fs::path& folder, const Corpus& corpus) {
  const fs::path registry = folder / "registry.sqlite3";
  const fs::path stamp = folder / kStampName;
  if (fs::exists(stamp) && read_file(stamp) == corpus.stamp) {
    auto wikis = database::list_wikis(registry);
    check(wikis.has_value() && wikis->size() == 1, "the kept wiki in " + folder.string() + " is not usable");
    Wiki wiki{wikis->front().root_path, std::nullopt, 0, 0};
    wiki.passages = count(wiki.root, "SELECT count(*) FROM chunks");
    wiki.documents = count(wiki.root, "SELECT count(*) FROM documents");
    return wiki;
  }
  if (fs::exists(folder)) {
    check(fs::is_directory(folder), folder.string() + " is not a folder");
    const bool ours = fs::exists(stamp);
    check(ours || fs::is_empty(folder),
          folder.string() + " is neither empty nor a folder bench-quality made; not touching it");
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  }
  fs::create_directories(folder);
  fs::create_directories(folder / "wikis");
  check(database::initialize_registry(registry).has_value(), "registry");
  auto made = database::create_wiki(registry, "Manuali", "Italiano", folder / "wikis");
  check(made.has_value(), "create wiki: " + (made ? std::string() : made.error().message()));
  // Written before the import so that an interrupted run's folder is still known as ours.
  write_file(stamp, "importing");

  std::vector<fs::path> paths;
  for (const char* name : kCorpusFolders) paths.push_back(corpus.root / name);
  const auto progress = [](std::uint64_t processed, std::uint64_t total, const fs::path& current) {
    if (!current.empty() && processed % 250 == 0) {
      std::printf("  importing %llu/%llu\n", static_cast<unsigned long long>(processed),
                  static_cast<unsigned long long>(total));
      std::fflush(stdout);
    }
  };
  const auto started = Clock::now();
  auto imported = importer::import_documents_with_progress(registry, made->id, paths, progress);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  check(imported.has_value(), "import: " + (imported ? std::string() : imported.error().message()));
  check(!imported->interrupted, "import interrupted: " + imported->interrupted.value_or(""));
  for (const auto& item : imported->items) {
    if (item.status == "failed") std::printf("  not imported: %s: %s\n", item.name.c_str(), item.message.c_str());
  }
  write_file(stamp, corpus.stamp);
  Wiki wiki{made->root_path, seconds, 0, 0};
  wiki.passages = count(wiki.root, "SELECT count(*) FROM chunks");
  wiki.documents = count(wiki.root, "SELECT count(*) FROM documents");
  return wiki;
}

// ---- questions ----------------------------------------------------------------------------

struct Question {
  std::string text;
  std::vector<std::string> answers;  // file names
  std::string folder;                // the corpus folder of the first answer
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Lines "question<TAB>file|file"; "#" starts a comment line. Every named file must be in the
// corpus, so that a misspelt name is found here rather than counted as a miss.
std::vector<Question> read_questions(const fs::path& path, const Corpus& corpus) {
  std::ifstream in(path);
  check(static_cast<bool>(in), "cannot read " + path.string());
  std::vector<Question> questions;
  std::vector<std::string> unknown;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (trim(line).empty() || trim(line).front() == '#') continue;
    const auto fields = split(line, '\t');
    check(fields.size() == 2, path.string() + ":" + std::to_string(number) + ": want question<TAB>files");
    Question question{trim(fields[0]), {}, {}};
    for (const auto& name : split(fields[1], '|')) {
      const std::string file = trim(name);
      if (file.empty()) continue;
      const auto found = corpus.folder_of.find(file);
      if (found == corpus.folder_of.end()) {
        unknown.push_back(std::to_string(number) + ": " + file);
      } else if (question.folder.empty()) {
        question.folder = found->second;
      }
      question.answers.push_back(file);
    }
    check(!question.text.empty() && !question.answers.empty(),
          path.string() + ":" + std::to_string(number) + ": empty question or no file");
    questions.push_back(std::move(question));
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += "\n  line " + u;
    fail("files named in " + path.string() + " that are not in the corpus:" + list);
  }
  return questions;
}

// ---- variants -----------------------------------------------------------------------------

using Retrieve =
    std::function<database::DataResult<std::vector<database::SourceChunk>>(const fs::path&, std::string_view)>;

struct Variant {
  std::string name;
  Retrieve retrieve;
  std::optional<database::RankingRecipe> recipe;  // for the expression in the record; none for classic
};

Retrieve by_recipe(database::RankingRecipe recipe) {
  return [recipe](const fs::path& root, std::string_view text) { return database::retrieve(root, text, recipe); };
}

// The recipe's ideas, each as the change that turns it on (on the exact-word recipe) or off
// (on the default one).
struct Idea {
  const char* name;
  std::function<void(database::RankingRecipe&, bool on)> set;
};

const std::vector<Idea>& ideas() {
  static const std::vector<Idea> list = {
      {"stems", [](database::RankingRecipe& r, bool on) { r.stems = on; }},
      {"stop_words", [](database::RankingRecipe& r, bool on) { r.stop_words = on; }},
      {"fields", [](database::RankingRecipe& r, bool on) { r.fields = on; }},
      {"per_document", [](database::RankingRecipe& r, bool on) { r.per_document = on ? 2 : 0; }},
      {"typos", [](database::RankingRecipe& r, bool on) { r.typos = on; }},
      {"coordination", [](database::RankingRecipe& r, bool on) { r.coordination = on; }},
  };
  return list;
}

std::vector<Variant> variants() {
  std::vector<Variant> list;
  list.push_back({"classic", [](const fs::path& root, std::string_view text) {
                    return database::retrieve(root, text, database::Ranking::classic);
                  }});
  list.push_back({"italian", by_recipe(database::RankingRecipe{}), database::RankingRecipe{}});
  // Each idea alone. Titles, typos and the share of words work on the stemmed index, so they
  // are measured on top of stems alone; stop words and the cap also on the classic terms.
  database::RankingRecipe exact;
  for (const auto& idea : ideas()) idea.set(exact, false);
  database::RankingRecipe stems = exact;
  stems.stems = true;
  list.push_back({"stems", by_recipe(stems), stems});
  for (const auto& idea : ideas()) {
    if (std::string_view(idea.name) == "stems") continue;
    database::RankingRecipe recipe = stems;
    idea.set(recipe, true);
    list.push_back({std::string("stems+") + idea.name, by_recipe(recipe), recipe});
  }
  for (const char* name : {"stop_words", "per_document"}) {
    database::RankingRecipe recipe = exact;
    for (const auto& idea : ideas()) {
      if (std::string_view(idea.name) == name) idea.set(recipe, true);
    }
    list.push_back({std::string("classic+") + name, by_recipe(recipe), recipe});
  }
  for (const auto& idea : ideas()) {
    database::RankingRecipe recipe;
    idea.set(recipe, false);
    list.push_back({std::string("italian-") + idea.name, by_recipe(recipe), recipe});
  }
  return list;
}

// ---- scoring ------------------------------------------------------------------------------

struct Score {
  int questions = 0, hit1 = 0, hit4 = 0, errors = 0;
  double reciprocal = 0;
  void add(int rank) {
    ++questions;
    if (rank == 1) ++hit1;
    if (rank >= 1) {
      ++hit4;
      reciprocal += 1.0 / rank;
    }
  }
  [[nodiscard]] double share(int n) const { return questions ? static_cast<double>(n) / questions : 0; }
  [[nodiscard]] double mrr() const { return questions ? reciprocal / questions : 0; }
};

std::string csv_field(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

struct VariantRun {
  Score all;
  std::map<std::string, Score> by_folder;
  double milliseconds = 0;
  std::string first_error;
};

VariantRun run_variant(const Variant& variant, const fs::path& wiki_root, const std::vector<Question>& questions,
                       const fs::path& csv_path) {
  VariantRun run;
  std::string csv = "question,expected,doc1,doc2,doc3,doc4,first_hit_rank,expression\n";
  auto connection = database::Connection::open(wiki_root / database::kIndexDatabaseName);
  for (const auto& question : questions) {
    const std::string text = database::search_text(question.text, {});
    const auto started = Clock::now();
    auto found = variant.retrieve(wiki_root, text);
    run.milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::vector<std::string> documents;
    if (!found) {
      ++run.all.errors;
      if (run.first_error.empty()) run.first_error = found.error().message();
    } else {
      for (const auto& passage : *found) documents.push_back(passage.document_name);
    }
    int rank = 0;
    for (std::size_t i = 0; i < documents.size() && i < 4 && rank == 0; ++i) {
      if (std::ranges::find(question.answers, documents[i]) != question.answers.end()) rank = static_cast<int>(i) + 1;
    }
    run.all.add(rank);
    run.by_folder[question.folder].add(rank);
    csv += csv_field(question.text) + "," + csv_field(join(question.answers, "|"));
    for (std::size_t i = 0; i < 4; ++i) csv += "," + csv_field(i < documents.size() ? documents[i] : "");
    std::string expression = database::fts_query(text);
    if (variant.recipe && connection) {
      auto made = database::ranking_expression(*connection, text, *variant.recipe);
      expression = made ? *made : "(" + made.error().message() + ")";
    }
    csv += "," + std::to_string(rank) + "," + csv_field(expression) + "\n";
  }
  write_file(csv_path, csv);
  return run;
}

}  // namespace

namespace corvia::bench_contents {
int contents_main(int argc, char** argv);  // contents.cpp
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "contents") return bench_contents::contents_main(argc - 2, argv + 2);
  std::optional<fs::path> reuse;
  std::optional<std::string> only;
  fs::path questions_path = fs::path(CORVIA_SOURCE_DIR) / "bench" / "quality" / "questions.tsv";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reuse" && i + 1 < argc) {
      reuse = fs::absolute(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--questions" && i + 1 < argc) {
      questions_path = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench-quality [--reuse DIR] [--only NAME] [--questions FILE]\n"
                   "       bench-quality contents [--questions FILE] [--pdfs DIR]\n"
                   "  --reuse DIR: keep the imported wiki in DIR and use it again next time\n"
                   "  --only NAME: one variant (classic, italian, stems, stems+IDEA, classic+IDEA, italian-IDEA)\n");
      return 2;
    }
  }

  auto table = variants();
  if (only) {
    std::erase_if(table, [&](const Variant& v) { return v.name != *only; });
    if (table.empty()) {
      std::string names;
      for (const auto& v : variants()) names += " " + v.name;
      fail("no variant named " + *only + "; variants:" + names);
    }
  }

  const fs::path base = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "quality";
  const Corpus corpus = prepare_corpus(base);
  const auto questions = read_questions(questions_path, corpus);

  std::optional<TemporaryFolder> temporary;
  if (!reuse) temporary.emplace();
  const Wiki wiki = wiki_with_corpus(reuse ? *reuse : temporary->path / "wiki", corpus);

  std::map<std::string, int> per_folder;
  for (const auto& q : questions) ++per_folder[q.folder];
  std::printf("corpus: %zu files, %.1f MB (%s), %llu documents and %llu passages in the wiki\n",
              corpus.folder_of.size(), static_cast<double>(corpus.bytes) / 1e6, corpus.root.c_str(),
              static_cast<unsigned long long>(wiki.documents), static_cast<unsigned long long>(wiki.passages));
  if (wiki.import_seconds) {
    std::printf("import: %.1f s\n", *wiki.import_seconds);
  } else {
    std::printf("import: reused from %s\n", reuse->c_str());
  }
  std::printf("questions: %zu (", questions.size());
  for (auto it = per_folder.begin(); it != per_folder.end(); ++it) {
    std::printf("%s%s %d", it == per_folder.begin() ? "" : ", ", it->first.c_str(), it->second);
  }
  std::printf(")\n\n");

  const fs::path results = base / "results";
  fs::create_directories(results);
  std::printf("%-22s %6s %6s %6s %8s | %-17s | %-17s\n", "variant", "hit@1", "hit@4", "MRR", "ms/q",
              "libreoffice h@4 MRR", "debian-ref h@4 MRR");
  std::string summary = "variant,questions,hit1,hit4,mrr,ms_per_question,errors\n";
  for (const auto& variant : table) {
    auto run = run_variant(variant, wiki.root, questions, results / (variant.name + ".csv"));
    const double ms = run.milliseconds / std::max(1, run.all.questions);
    const auto& lo = run.by_folder["libreoffice"];
    const auto& dr = run.by_folder["debian-reference"];
    std::printf("%-22s %6.3f %6.3f %6.3f %8.2f | %8.3f %8.3f | %8.3f %8.3f\n", variant.name.c_str(),
                run.all.share(run.all.hit1), run.all.share(run.all.hit4), run.all.mrr(), ms, lo.share(lo.hit4),
                lo.mrr(), dr.share(dr.hit4), dr.mrr());
    if (run.all.errors > 0) {
      std::printf("  %d questions failed, first: %s\n", run.all.errors, run.first_error.c_str());
    }
    std::fflush(stdout);
    char line[256];
    std::snprintf(line, sizeof line, ",%d,%.4f,%.4f,%.4f,%.3f,%d\n", run.all.questions, run.all.share(run.all.hit1),
                  run.all.share(run.all.hit4), run.all.mrr(), ms, run.all.errors);
    summary += variant.name + line;
  }
  write_file(results / "summary.csv", summary);
  std::printf("\nper-question records: %s/<variant>.csv\n", results.c_str());
  return 0;
}
