// bench-quality contents: how often a contents or index page is ranked above the page it
// points to, before and after passages are cut from readable text.
//
// The corpus is Debian's Italian LilyPond manuals (lilypond-doc-pdf-it, GFDL; nobody here
// wrote them): five PDFs whose contents and index pages hold every section title and command
// name, each with a dot leader and a page number, and whose music examples come out of the
// PDF as control characters and letters. They are read once by the production reader
// (documents::extract, through the OCR helper), then cut three ways:
//   as-read     the pages as the reader gave them (the chunking before readable text)
//   readable    readable text: leaders collapsed, glyphs dropped, contents pages kept
//   default     readable text, contents and index pages give no passage (ChunkOptions{})
// Each way fills a wiki of its own (the same tables the import writes), and each question of
// contents-questions.tsv (beside this file) is asked of it with both rankings, classic and
// italian, as its search text. A question names its document and the pages that answer it
// (where its section starts, and the next page); the same file lists, per document, the pages
// that are its contents and its index, checked by hand against the PDFs' outlines (not
// found by the detector the chunker uses, which this measures).
//
// Per way and ranking it reports, over the questions:
//   above      a contents or index passage ranked above the first answering passage (or
//              among the four when no answering passage is)
//   contents   a contents or index passage among the four at all
//   hit@1/@4   an answering passage first / among the four
// and the passages the wiki holds, and how many of the listed pages the chunker's detector
// finds (and which it finds that are not listed). Per-question records go to
// build/bench-data/contents/<way>-<ranking>.csv. No goal is set: the figures compare ways.
//
//   bench-quality contents [--questions FILE] [--pdfs DIR]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "documents/chunking.hpp"
#include "documents/extract.hpp"
#include "util/readable_text.hpp"

namespace corvia::bench_contents {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-quality contents: %s\n", what.c_str());
  std::exit(1);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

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

// "2-5,218-225" or "31,32".
std::set<std::int64_t> page_set(const std::string& ranges, const std::string& where) {
  std::set<std::int64_t> pages;
  for (const auto& part : split(ranges, ',')) {
    const auto bounds = split(part, '-');
    check(bounds.size() == 1 || bounds.size() == 2, where + ": bad page range " + part);
    const std::int64_t first = std::stoll(bounds[0]);
    const std::int64_t last = bounds.size() == 2 ? std::stoll(bounds[1]) : first;
    check(first >= 1 && first <= last, where + ": bad page range " + part);
    for (std::int64_t p = first; p <= last; ++p) pages.insert(p);
  }
  return pages;
}

struct Question {
  std::string text;
  std::string document;
  std::set<std::int64_t> pages;
};

struct QuestionFile {
  std::vector<Question> questions;
  std::map<std::string, std::set<std::int64_t>> contents;  // document -> its contents and index pages
};

// Lines "contents<TAB>document<TAB>pages" and "question<TAB>document<TAB>pages"; "#" comments.
QuestionFile read_questions(const fs::path& path) {
  std::ifstream in(path);
  check(static_cast<bool>(in), "cannot read " + path.string());
  QuestionFile file;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const auto fields = split(line, '\t');
    const std::string where = path.string() + ":" + std::to_string(number);
    check(fields.size() == 3, where + ": want three fields separated by tabs");
    if (fields[0] == "contents") {
      file.contents[fields[1]] = page_set(fields[2], where);
    } else {
      file.questions.push_back({fields[0], fields[1], page_set(fields[2], where)});
    }
  }
  for (const auto& q : file.questions) {
    check(file.contents.contains(q.document), "no contents pages listed for " + q.document);
  }
  return file;
}

struct Way {
  const char* name;
  documents::ChunkOptions options;
};

constexpr Way kWays[] = {
    {"as-read", {false, false}},
    {"readable", {true, false}},
    {"default", {true, true}},
};

struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "bench-contents-XXXXXX").string();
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

// A wiki holding the documents cut the given way, through the tables the import writes.
std::uint64_t fill_wiki(const fs::path& root, const std::map<std::string, documents::ExtractedDocument>& pdfs,
                        const documents::ChunkOptions& options) {
  fs::create_directories(root);
  const fs::path database_path = root / database::kIndexDatabaseName;
  check(database::initialize_wiki(database_path).has_value(), "cannot make the wiki's index");
  auto db = database::Connection::open(database_path);
  check(db.has_value(), "cannot open the wiki's index");
  check(db->exec("BEGIN").has_value(), "begin");
  auto document = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, ?3, 'pdf')");
  auto chunk = db->prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, ?2, ?3, ?4)");
  check(document.has_value() && chunk.has_value(), "prepare");
  std::uint64_t passages = 0;
  std::int64_t id = 0;
  for (const auto& [name, pdf] : pdfs) {
    ++id;
    document->reset();
    document->bind(1, std::string_view(name)).bind(2, std::string_view("/corpus/" + name)).bind(3, std::string_view(pdf.hash));
    check(document->run().has_value(), "insert document");
    for (const auto& c : documents::chunks(pdf, options)) {
      chunk->reset();
      chunk->bind(1, id).bind(4, std::string_view(c.content));
      if (c.page) {
        chunk->bind(2, static_cast<std::int64_t>(*c.page));
      } else {
        chunk->bind_null(2);
      }
      if (c.section) {
        chunk->bind(3, std::string_view(*c.section));
      } else {
        chunk->bind_null(3);
      }
      check(chunk->run().has_value(), "insert passage");
      ++passages;
    }
  }
  check(db->exec("COMMIT").has_value(), "commit");
  return passages;
}

std::string csv_field(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct Tally {
  int questions = 0, above = 0, contents = 0, hit1 = 0, hit4 = 0;
};

}  // namespace

int contents_main(int argc, char** argv) {
  fs::path questions_path = fs::path(CORVIA_SOURCE_DIR) / "bench" / "quality" / "contents-questions.tsv";
  fs::path pdf_folder = "/usr/share/doc/lilypond/html/Documentation";
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--questions" && i + 1 < argc) {
      questions_path = argv[++i];
    } else if (arg == "--pdfs" && i + 1 < argc) {
      pdf_folder = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench-quality contents [--questions FILE] [--pdfs DIR]\n");
      return 2;
    }
  }
  const QuestionFile file = read_questions(questions_path);

  std::map<std::string, documents::ExtractedDocument> pdfs;
  for (const auto& [name, pages] : file.contents) {
    const fs::path path = pdf_folder / name;
    check(fs::exists(path), path.string() + " is missing: apt-get install lilypond-doc-pdf-it");
    std::printf("reading %s\n", name.c_str());
    std::fflush(stdout);
    auto extracted = documents::extract(path, {});
    check(extracted.has_value(), name + ": " + (extracted ? std::string() : extracted.error().message()));
    for (const auto p : pages) {
      check(p <= static_cast<std::int64_t>(extracted->pages.size()), name + ": contents page past the end");
    }
    pdfs.emplace(name, std::move(*extracted));
  }

  // The chunker's detector against the pages listed by hand.
  std::size_t listed = 0, found = 0;
  std::vector<std::string> missed, others;
  for (const auto& [name, pdf] : pdfs) {
    const auto& pages = file.contents.at(name);
    listed += pages.size();
    std::optional<std::uint64_t> last_page;
    for (const auto& page : pdf.pages) last_page = std::max(last_page.value_or(0), page.page.value_or(0));
    for (const auto& page : pdf.pages) {
      text::LeaderEntries entries;
      (void)text::readable_text_if_changed(page.text, &entries);
      const bool judged = documents::is_contents_page(entries, page.page, last_page);
      const bool is_listed = page.page && pages.contains(static_cast<std::int64_t>(*page.page));
      if (judged && is_listed) ++found;
      if (!judged && is_listed) missed.push_back(name + ":" + std::to_string(*page.page));
      if (judged && !is_listed) others.push_back(name + ":" + std::to_string(page.page.value_or(0)));
    }
  }
  std::printf("\ncontents and index pages found by the chunker: %zu of the %zu listed", found, listed);
  for (const auto& [label, list] : {std::pair{"missed", &missed}, std::pair{"not listed", &others}}) {
    std::printf("; %s: %zu", label, list->size());
    for (const auto& page : *list) std::printf(" %s", page.c_str());
  }
  std::printf("\n");

  const fs::path results = fs::path(CORVIA_BINARY_DIR) / "bench-data" / "contents";
  fs::create_directories(results);
  TemporaryFolder temporary;
  std::printf("\n%zu questions over %zu documents\n\n", file.questions.size(), pdfs.size());
  std::printf("%-9s %-8s %9s %9s %8s %8s %8s\n", "way", "ranking", "passages", "above", "contents", "hit@1", "hit@4");
  for (const Way& way : kWays) {
    const fs::path root = temporary.path / way.name;
    const std::uint64_t passages = fill_wiki(root, pdfs, way.options);
    for (const auto ranking : {database::Ranking::classic, database::Ranking::italian}) {
      const std::string ranking_name(database::ranking_name(ranking));
      std::ofstream csv(results / (std::string(way.name) + "-" + ranking_name + ".csv"), std::ios::trunc);
      csv << "question,document,answer_rank,contents_rank,returned\n";
      Tally tally;
      for (const auto& q : file.questions) {
        auto found = database::retrieve(root, database::search_text(q.text, {}), ranking);
        check(found.has_value(), "retrieve: " + (found ? std::string() : found.error().message()));
        int answer = 0, contents = 0, rank = 0;
        std::string returned;
        for (const auto& c : *found) {
          ++rank;
          const std::int64_t page = c.page.value_or(0);
          returned += (returned.empty() ? "" : " ") + c.document_name + ":" + std::to_string(page);
          if (!answer && c.document_name == q.document && q.pages.contains(page)) answer = rank;
          const auto listed = file.contents.find(c.document_name);
          if (!contents && listed != file.contents.end() && listed->second.contains(page)) contents = rank;
        }
        ++tally.questions;
        if (contents && (!answer || contents < answer)) ++tally.above;
        if (contents) ++tally.contents;
        if (answer == 1) ++tally.hit1;
        if (answer) ++tally.hit4;
        csv << csv_field(q.text) << ',' << csv_field(q.document) << ',' << answer << ',' << contents << ','
            << csv_field(returned) << '\n';
      }
      std::printf("%-9s %-8s %9llu %5d/%-3d %5d/%-3d %5d/%-3d %5d/%-3d\n", way.name, ranking_name.c_str(),
                  static_cast<unsigned long long>(passages), tally.above, tally.questions, tally.contents,
                  tally.questions, tally.hit1, tally.questions, tally.hit4, tally.questions);
      std::fflush(stdout);
    }
  }
  std::printf("\nper-question records in %s\n", results.c_str());
  return 0;
}

}  // namespace corvia::bench_contents
