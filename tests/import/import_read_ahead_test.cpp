// Reading ahead must not change what an import produces: the same folder imported one file at
// a time and with readers working ahead gives the same rows, notes, report and events. Also:
// events never run ahead of what is stored, the memory cap holds files back, and a stop in
// the middle of busy readers leaves no program running and only whole documents.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "import/import.hpp"
#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "documents/chunking.hpp"
#include "documents/extract.hpp"
#include "documents/memory_estimate.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_documents.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::importer {
namespace {

using namespace corvia::database;  // the wiki store this import writes into

// The writer's progress calls as the first versions' events told them: the keys they had keep
// their meaning in the events by work.
std::string first_keys(const ImportProgress& progress) {
  const Json all = to_json(progress);
  Json kept = Json::object();
  for (const char* key : {"phase", "processed", "total", "currentFile"}) kept[key] = all[key];
  return kept.dump();
}

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const fs::path kPdfFixtures = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";
const fs::path kSpreadsheets = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets";

// Everything an import leaves behind and reports, in a form two runs can be compared by.
struct Outcome {
  std::string result;                // the ImportResult as JSON
  std::vector<std::string> events;   // each progress event as JSON
  std::vector<std::string> documents;  // id, name, path, hash, kind, modified_at
  std::vector<std::string> chunks;     // id, document, page, section, content
  std::vector<std::pair<std::string, std::string>> notes;  // file name, bytes
};

std::vector<std::string> rows(Connection& db, const std::string& sql, int columns) {
  std::vector<std::string> out;
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  while (statement->step().value()) {
    std::string row;
    for (int c = 0; c < columns; ++c) row += statement->column_optional_text(c).value_or("NULL") + "|";
    out.push_back(std::move(row));
  }
  return out;
}

Outcome snapshot(const fs::path& root, const DataResult<ImportResult>& result, std::vector<std::string> events) {
  Outcome o;
  o.result = result ? to_json(*result).dump() : "error: " + result.error().message();
  o.events = std::move(events);
  auto db = Connection::open(root / "wiki.sqlite3");
  EXPECT_TRUE(db.has_value());
  o.documents = rows(*db, "SELECT id, name, original_path, hash, kind, modified_at FROM documents ORDER BY id", 6);
  o.chunks = rows(*db, "SELECT id, document_id, page, section, content FROM chunks ORDER BY id", 5);
  std::vector<fs::path> notes;
  for (const auto& entry : fs::directory_iterator(root / "sources")) notes.push_back(entry.path());
  std::ranges::sort(notes);
  for (const auto& note : notes) o.notes.emplace_back(note.filename().string(), read_file(note));
  return o;
}

class ReadAheadTest : public testing::WikiFixture {
 protected:
  // A wiki beside "Alfa", so that each way of importing starts from the same state.
  std::pair<std::int64_t, fs::path> another_wiki(const std::string& name) {
    auto wiki = create_wiki(registry(), name, "Italiano", dir_ / "archivio");
    EXPECT_TRUE(wiki.has_value());
    return {wiki->id, wiki->root_path};
  }

  DataResult<ImportResult> run(std::int64_t wiki, const std::vector<fs::path>& paths, const ImportOptions& options,
                               std::vector<std::string>* events = nullptr) {
    return import_documents_with_progress(
        registry(), wiki, paths,
        [&](std::uint64_t p, std::uint64_t t, const fs::path& c) {
          if (events) events->push_back(first_keys(indexing_progress(p, t, c)));
        },
        options);
  }

  std::int64_t stored(const fs::path& root) {
    auto db = Connection::open(root / "wiki.sqlite3");
    return query_int64(*db, "SELECT count(*) FROM documents").value_or(-1);
  }

  // The mixed folder: text, a text PDF, a scan, workbooks, files that fail, and one file that
  // both wikis hold already.
  fs::path mixed_folder() {
    const fs::path docs = dir_ / "misti";
    write_file(docs / "a-nota.md", "# Verbale\n\nLa riunione del consiglio si \xC3\xA8 tenuta in sala grande.");
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "Riga " + std::to_string(i) + " del registro delle presenze.\n";
    write_file(docs / "b-registro.txt", long_text);
    write_file(docs / "c-vuoto.txt", " \n\t ");
    write_file(docs / "d-invariato.txt", "Questo file era gi\xC3\xA0 stato importato.");
    fs::copy_file(kPdfFixtures / "text-pages.pdf", docs / "e-testo.pdf");
    fs::copy_file(kPdfFixtures / "scan-italian.pdf", docs / "f-scansione.pdf");
    fs::copy_file(kPdfFixtures / "not-a-pdf.pdf", docs / "g-rotto.pdf");
    fs::copy_file(kSpreadsheets / "misto.xlsx", docs / "h-foglio.xlsx");
    fs::copy_file(kSpreadsheets / "misto.ods", docs / "i-foglio.ods");
    fs::copy_file(kSpreadsheets / "misto.xls", docs / "j-foglio.xls");
    write_file(docs / "k-ultimo.csv", "nome;quantit\xC3\xA0\nmele;3\npere;5");
    return docs;
  }
};

// A reader that answers like the production one, except that one file never finishes: it
// waits for its stop request, as a stuck OCR run would.
Extractor production_with_a_stuck_file(std::string stuck_name) {
  return [stuck_name](const fs::path& path, std::stop_token stop)
             -> std::expected<documents::ExtractedDocument, documents::DocumentError> {
    if (path.filename() == stuck_name) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::unexpected(documents::DocumentError::stopped());
    }
    return documents::extract(path, std::move(stop));
  };
}

TEST_F(ReadAheadTest, SameResultsAsOneAtATime) {
  struct Case {
    std::string name;
    bool stuck_file;  // the production reader, or the same with a file that times out
  };
  for (const Case& c : {Case{"production reader", false}, Case{"with a file that times out", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path docs = mixed_folder();
    if (c.stuck_file) {
      write_file(docs / "c2-bloccato.txt", "non finisce mai");
      // The short time limit applies to every file: a scan on a busy machine could reach it.
      fs::remove(docs / "f-scansione.pdf");
    }
    const auto [alfa, alfa_root] = another_wiki(c.name + " uno");
    const auto [beta, beta_root] = another_wiki(c.name + " due");

    // Both wikis know the unchanged file already, with its note.
    ImportOptions first;
    first.read_ahead = false;
    ASSERT_TRUE(run(alfa, {docs / "d-invariato.txt"}, first));
    ASSERT_TRUE(run(beta, {docs / "d-invariato.txt"}, first));

    ImportOptions one_at_a_time;
    one_at_a_time.read_ahead = false;
    ImportOptions ahead;
    ahead.read_ahead = true;
    ahead.readers = 3;
    ahead.threads = 3;
    for (ImportOptions* o : {&one_at_a_time, &ahead}) {
      if (c.stuck_file) {
        o->extractor = production_with_a_stuck_file("c2-bloccato.txt");
        o->extraction_timeout = std::chrono::seconds(3);
      }
    }
    std::vector<std::string> events_one, events_ahead;
    const auto result_one = run(alfa, {docs}, one_at_a_time, &events_one);
    const auto result_ahead = run(beta, {docs}, ahead, &events_ahead);
    ASSERT_TRUE(result_one.has_value()) << result_one.error().message();
    ASSERT_TRUE(result_ahead.has_value()) << result_ahead.error().message();

    const Outcome one = snapshot(alfa_root, result_one, events_one);
    const Outcome two = snapshot(beta_root, result_ahead, events_ahead);
    EXPECT_EQ(one.result, two.result);
    EXPECT_EQ(one.events, two.events);
    EXPECT_EQ(one.documents, two.documents);
    EXPECT_EQ(one.chunks, two.chunks);
    EXPECT_EQ(one.notes, two.notes);

    // And the folder was really mixed: every kind of outcome is in the report.
    const auto& items = result_ahead->items;
    ASSERT_EQ(items.size(), 11u);
    const auto item = [&](const std::string& name) {
      for (const auto& i : items) {
        if (i.name == name) return i.status + ": " + i.message;
      }
      return std::string("missing");
    };
    EXPECT_EQ(item("d-invariato.txt"), "skipped: Gi\xC3\xA0 presente e invariato");
    EXPECT_EQ(item("c-vuoto.txt"), "failed: il documento non contiene testo estraibile");
    EXPECT_EQ(item("g-rotto.pdf"), "failed: estrazione PDF non riuscita: PDF non leggibile");
    if (!c.stuck_file) EXPECT_EQ(item("f-scansione.pdf"), "imported: Indicizzato con OCR \xC2\xB7 3 passaggi");
    EXPECT_EQ(item("h-foglio.xlsx").substr(0, 10), "imported: ");
    EXPECT_EQ(item("j-foglio.xls").substr(0, 10), "imported: ");
    if (c.stuck_file) EXPECT_EQ(item("c2-bloccato.txt"), "failed: estrazione interrotta dopo 3 secondi");
    EXPECT_EQ(one.documents.size(), c.stuck_file ? 8u : 9u);
    fs::remove_all(docs);
  }
}

// Each "indexing" event comes before its file's outcome and counts only files already
// stored, even while readers are several files ahead of the writer.
TEST_F(ReadAheadTest, EventsNeverRunAheadOfTheWriter) {
  for (int i = 0; i < 12; ++i) write_file(dir_ / "docs" / ("n" + std::to_string(10 + i) + ".txt"), "Nota " + std::to_string(i));
  std::mutex mutex;
  std::vector<std::string> problems;
  std::atomic<int> started_ahead{0};
  ImportOptions options;
  options.readers = 3;
  options.threads = 4;
  options.extractor = [&](const fs::path& path, std::stop_token stop)
      -> std::expected<documents::ExtractedDocument, documents::DocumentError> {
    const int index = std::stoi(path.stem().string().substr(1)) - 10;
    if (stored(root_) < index) ++started_ahead;
    return documents::extract(path, std::move(stop));
  };
  std::uint64_t expected_next = 0;
  auto result = import_documents_with_progress(
      registry(), id_, {dir_ / "docs"},
      [&](std::uint64_t processed, std::uint64_t total, const fs::path& current) {
        std::lock_guard lock(mutex);
        if (processed != expected_next++) problems.push_back("event out of order at " + std::to_string(processed));
        if (stored(root_) != static_cast<std::int64_t>(processed)) {
          problems.push_back("event " + std::to_string(processed) + " sees " + std::to_string(stored(root_)) + " stored");
        }
        if ((processed == total) != current.empty()) problems.push_back("current file of event " + std::to_string(processed));
        // A slow user interface: the readers get ahead meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      },
      options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->imported, 12u);
  EXPECT_EQ(expected_next, 13u);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GT(started_ahead.load(), 0) << "no file was read before the one ahead of it was stored";
}

// With a cap below the size of every file, each file is read only once all before it are
// stored; with room for two, never more than two wait unstored.
TEST_F(ReadAheadTest, MemoryCapHoldsReadersBack) {
  constexpr int kFiles = 8;
  const std::string body(3000, 'x');
  for (int i = 0; i < kFiles; ++i) write_file(dir_ / "docs" / ("n" + std::to_string(10 + i) + ".txt"), body + " " + std::to_string(i));
  struct Case {
    std::uint64_t cap;
    std::int64_t most_ahead;  // files started while not yet stored, before the one starting
  };
  for (const Case c : {Case{1000, 0}, Case{2 * 3002 + 100, 1}}) {
    SCOPED_TRACE("cap " + std::to_string(c.cap));
    const auto [wiki, root] = another_wiki("cap " + std::to_string(c.cap));
    std::atomic<std::int64_t> worst{0};
    ImportOptions options;
    options.readers = 4;
    options.threads = 5;
    options.read_ahead_bytes = c.cap;
    options.extractor = [&, root = root](const fs::path& path, std::stop_token stop)
        -> std::expected<documents::ExtractedDocument, documents::DocumentError> {
      const std::int64_t index = std::stoi(path.stem().string().substr(1)) - 10;
      std::int64_t ahead = index - stored(root);
      std::int64_t seen = worst.load();
      while (ahead > seen && !worst.compare_exchange_weak(seen, ahead)) {
      }
      return documents::extract(path, std::move(stop));
    };
    auto result = import_documents_with_progress(
        registry(), wiki, {dir_ / "docs"},
        [](std::uint64_t, std::uint64_t, const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); },
        options);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->imported, static_cast<std::uint64_t>(kFiles));
    EXPECT_LE(worst.load(), c.most_ahead);
  }
}

// A workbook is guessed by what its reader will build, not by its size on disk: an ods of 8 KB
// whose content inflates to 160 KB waits, under a cap of 100 KB, until every file before it is
// stored, while the small notes around it are read ahead.
TEST_F(ReadAheadTest, ACompressedWorkbookIsGuessedByWhatItInflatesTo) {
  const fs::path workbook = fs::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets" / "real" / "AutoFilter.ods";
  ASSERT_LT(fs::file_size(workbook), 100'000u);
  ASSERT_GT(documents::estimated_reader_memory(workbook), 100'000u);
  const std::string body(3000, 'x');
  for (int i = 0; i < 8; ++i) {
    if (i == 4) fs::copy_file(workbook, dir_ / "docs" / "n14.ods");
    else write_file(dir_ / "docs" / ("n" + std::to_string(10 + i) + ".txt"), body + " " + std::to_string(i));
  }
  std::atomic<std::int64_t> workbook_ahead{-1}, notes_ahead{0};
  ImportOptions options;
  options.readers = 4;
  options.threads = 5;
  options.read_ahead_bytes = 100'000;
  options.extractor = [&](const fs::path& path, std::stop_token stop)
      -> std::expected<documents::ExtractedDocument, documents::DocumentError> {
    const std::int64_t ahead = std::stoi(path.stem().string().substr(1)) - 10 - stored(root_);
    if (path.extension() == ".ods") workbook_ahead = ahead;
    std::int64_t seen = notes_ahead.load();
    while (path.extension() != ".ods" && ahead > seen && !notes_ahead.compare_exchange_weak(seen, ahead)) {
    }
    return documents::extract(path, std::move(stop));
  };
  auto result = import_documents_with_progress(
      registry(), id_, {dir_ / "docs"},
      [](std::uint64_t, std::uint64_t, const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); },
      options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->imported, 8u);
  EXPECT_EQ(workbook_ahead.load(), 0) << "the workbook was read while files before it were unstored";
  EXPECT_GT(notes_ahead.load(), 0) << "no note was read ahead: the test shows nothing";
}

// Children of this process that are still running.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const testing::ProcessEntry& p : testing::live_processes()) {
    if (p.parent == ::getpid()) out.push_back(p.pid);
  }
  return out;
}

TEST_F(ReadAheadTest, StopDuringBusyReadersLeavesNothingRunning) {
  const fs::path docs = dir_ / "docs";
  for (int i = 0; i < 40; ++i) {
    std::string body;
    for (int k = 0; k < 50; ++k) body += "Documento " + std::to_string(i) + ", riga " + std::to_string(k) + ".\n";
    write_file(docs / ("a" + std::to_string(100 + i) + ".md"), body);
  }
  for (int i = 0; i < 4; ++i) fs::copy_file(kPdfFixtures / "scan-12.pdf", docs / ("s" + std::to_string(i) + ".pdf"));
  for (int i = 0; i < 40; ++i) write_file(docs / ("z" + std::to_string(100 + i) + ".txt"), "Coda " + std::to_string(i));

  std::stop_source stop;
  ImportOptions options;
  options.readers = 3;
  options.threads = 3;
  options.stop = stop.get_token();
  std::atomic<bool> saw_helper{false};
  std::jthread stopper([&](std::stop_token done) {
    // Stop once OCR helpers are at work on the scans.
    while (!done.stop_requested() && children().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_helper = !children().empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto result = run(id_, {docs}, options);
  stopper.request_stop();
  stopper.join();
  ASSERT_TRUE(saw_helper.load()) << "no helper was started";
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->interrupted, cancelled_message);
  EXPECT_GT(result->not_reached, 0u);
  EXPECT_EQ(result->items.size() + result->not_reached, 84u);
  for (const auto& item : result->items) EXPECT_NE(item.status, "failed") << item.name << ": " << item.message;
  EXPECT_TRUE(children().empty()) << "a helper outlived the import";

  // Whole documents only: every stored one has its passages and a note written from them.
  auto db = Connection::open(root_ / "wiki.sqlite3");
  const std::int64_t documents = query_int64(*db, "SELECT count(*) FROM documents").value();
  EXPECT_LT(documents, 84);
  testing::expect_whole_documents(root_);
}

// A note's temporary file left by a killed import goes at the next import; one of a process
// that still runs stays.
TEST_F(ReadAheadTest, StaleNoteFilesOfDeadImportsAreRemoved) {
  // A process that has ended: a child reaped here, whose number nobody holds now.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  ASSERT_EQ(::kill(gone, 0), -1);
  const pid_t alive = ::getppid();  // the test runner's parent, running throughout
  const fs::path dead_file = root_ / "sources" / ("source-3.md.tmp-" + std::to_string(gone) + "-7");
  const fs::path live_file = root_ / "sources" / ("source-4.md.tmp-" + std::to_string(alive) + "-0");
  const fs::path other_file = root_ / "sources" / "appunti.md.tmp-1-1";
  for (const auto& f : {dead_file, live_file, other_file}) write_file(f, "mezza nota");
  write_file(dir_ / "docs" / "a.txt", "Testo.");
  ASSERT_TRUE(run(id_, {dir_ / "docs"}, {}));
  EXPECT_FALSE(fs::exists(dead_file));
  EXPECT_TRUE(fs::exists(live_file));
  EXPECT_TRUE(fs::exists(other_file));
  EXPECT_TRUE(fs::exists(source_note_path(root_, 1)));
}

}  // namespace
}  // namespace corvia::importer
