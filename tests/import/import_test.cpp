/*
 * Tests importing files into a wiki store. Each test writes files in a temporary folder, runs the
 * import through the fixture's run helper, and checks three things: the returned report, the rows
 * in the wiki's SQLite database, and the note files under "sources". run records every progress
 * event as a JSON string trimmed by first_keys, and event builds the expected strings, so whole
 * event sequences compare with one equality. The cases cover empty and mixed input, other text
 * encodings, skipping and replacing, outcomes from the file reader, thread priority, store
 * failures and readers working during an import.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "import/import.hpp"
#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/chat_history.hpp"
#include "database/retrieval.hpp"
#include "documents/chunking.hpp"
#include "documents/extract.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::importer {
namespace {

using namespace corvia::database;  // the wiki store this import writes into

// The writer's progress calls as the first versions' events told them: the keys they had keep
// their meaning in the events by work.
std::string first_keys(const ImportProgress& progress) {
  // Copies only these four keys into a new object, so the dumped string compares the same whatever
  // other keys the full progress JSON holds.
  const Json all = to_json(progress);
  Json kept = Json::object();
  for (const char* key : {"phase", "processed", "total", "currentFile"}) kept[key] = all[key];
  return kept.dump();
}

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ImportTest : public testing::WikiFixture {
 protected:
  // events_ is cleared first, so after each call it holds only that import's events; tests that
  // call run several times inspect only the last one.
  DataResult<ImportResult> run(const std::vector<std::filesystem::path>& paths, const ImportOptions& options = {}) {
    events_.clear();
    return import_documents_with_progress(
        registry(), id_, paths,
        [&](std::uint64_t p, std::uint64_t t, const std::filesystem::path& c) {
          // Each call goes through indexing_progress, so the expected strings built by event carry
          // the phase "indexing".
          events_.push_back(first_keys(indexing_progress(p, t, c)));
        },
        options);
  }
  // Opens a fresh connection for every query and turns a failing query into -1, so a broken table
  // shows up as a wrong value in the expectation instead of stopping the test.
  std::int64_t count(const std::string& sql) {
    auto db = Connection::open(root_ / "wiki.sqlite3");
    return query_int64(*db, sql).value_or(-1);
  }
  std::vector<std::string> events_;
};

// Builds by hand the exact string first_keys is expected to dump; the name goes in unescaped, so
// it suits these plain file names. Example: event(1, 3, "b.txt") gives
// {"phase":"indexing","processed":1,"total":3,"currentFile":"b.txt"}.
std::string event(int processed, int total, const std::string& name) {
  return R"({"phase":"indexing","processed":)" + std::to_string(processed) + R"(,"total":)" + std::to_string(total) +
         R"(,"currentFile":")" + name + R"("})";
}

TEST_F(ImportTest, NothingSupportedGivesZeroCountersAndOneEvent) {
  write_file(dir_ / "docs" / "foto.jpg", "jpg");
  // "manca" does not exist and the jpg is not a supported kind, so no file is counted: all
  // counters stay zero and the only event is the closing one with total 0 and no current file.
  auto result = run({dir_ / "docs", dir_ / "manca"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(to_json(*result).dump(), R"({"imported":0,"skipped":0,"failed":[],"chunks":0,"items":[],"notReached":0,"interrupted":null})");
  EXPECT_EQ(events_, std::vector<std::string>{event(0, 0, "")});
}

TEST_F(ImportTest, ThreeFilesReportEventsItemsAndNotes) {
  write_file(dir_ / "docs" / "a.md", "# Titolo\n\nPrima nota sulla citt\xC3\xA0.");
  write_file(dir_ / "docs" / "b.txt", "Seconda nota.");
  write_file(dir_ / "docs" / "c.txt", " \n\t ");
  auto result = run({dir_ / "docs"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // One event before each file, with processed counting the files already handled, then a closing
  // event where processed equals total and the name is empty.
  EXPECT_EQ(events_, (std::vector<std::string>{event(0, 3, "a.md"), event(1, 3, "b.txt"), event(2, 3, "c.txt"),
                                               event(3, 3, "")}));
  const std::string c_path = (dir_ / "docs" / "c.txt").string();
  // The failed list pairs the full path with the message, while items carry only the file name;
  // chunks is 2 because each short note makes one passage.
  EXPECT_EQ(to_json(*result).dump(),
            R"({"imported":2,"skipped":0,"failed":[")" + c_path +
                R"(: il documento non contiene testo estraibile"],"chunks":2,"items":[)"
                R"({"name":"a.md","status":"imported","message":"Indicizzato correttamente · 1 passaggi"},)"
                R"({"name":"b.txt","status":"imported","message":"Indicizzato correttamente · 1 passaggi"},)"
                R"({"name":"c.txt","status":"failed","message":"il documento non contiene testo estraibile"}],)"
                R"("notReached":0,"interrupted":null})");
  // The query has no accent, yet the test expects it to find the one document spelled "città".
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'citta'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE section = 'Titolo'"), 1);
  // The second stored document gets source-2.md: front matter with title, original path and the
  // sha256 of the text, then a heading with the name and the text.
  EXPECT_EQ(read_file(root_ / "sources" / "source-2.md"),
            "---\ntitle: \"b.txt\"\noriginal_path: \"" + (dir_ / "docs" / "b.txt").string() + "\"\nsha256: \"" +
                documents::sha256_hex("Seconda nota.") + "\"\n---\n\n# b.txt\n\nSeconda nota.\n\n");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE modified_at IS NOT NULL AND kind IN ('md','txt')"), 2);
}

// A text written by an older Windows editor (Windows-1252) or saved as "Unicode" (UTF-16 with
// its mark) keeps its accented letters, so its words are found as they are spelled.
TEST_F(ImportTest, TextFilesInOtherEncodingsAreFoundByTheirAccentedWords) {
  // Windows-1252 bytes for è, à and é, with a CRLF ending, which must not end up in the passage.
  write_file(dir_ / "docs" / "windows.txt", "Il caff\xe8 della citt\xe0 \xe8 forte, perch\xe9 tostato.\r\n");
  // UTF-16 little-endian: the FF FE mark, then each code point as low byte and high byte; every
  // character here fits in one 16-bit unit.
  std::string utf16 = "\xFF\xFE";
  for (const char32_t cp : std::u32string(U"La libertà è partecipazione: Ventimiglia, città di confine.\r\n")) {
    utf16.push_back(static_cast<char>(cp & 0xFF));
    utf16.push_back(static_cast<char>(cp >> 8));
  }
  write_file(dir_ / "docs" / "unicode.txt", utf16);
  auto result = run({dir_ / "docs"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->imported, 2u);

  // Both rankings must find both files by the accented word, whatever encoding each was read from.
  for (const Ranking ranking : {Ranking::italian, Ranking::classic}) {
    const auto found = retrieve(root_, "città", ranking);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    std::vector<std::string> names;
    for (const auto& chunk : *found) names.push_back(chunk.document_name);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"unicode.txt", "windows.txt"})) << ranking_name(ranking);
  }
  const auto perche = retrieve(root_, "perché il caffè?", Ranking::italian);
  ASSERT_TRUE(perche.has_value());
  ASSERT_FALSE(perche->empty());
  EXPECT_EQ(perche->front().content, "Il caffè della città è forte, perché tostato.");
  const auto liberta = retrieve(root_, "libertà", Ranking::italian);
  ASSERT_TRUE(liberta.has_value());
  ASSERT_EQ(liberta->size(), 1u);
  EXPECT_EQ(liberta->front().content, "La libertà è partecipazione: Ventimiglia, città di confine.");
}

TEST_F(ImportTest, UnchangedFilesAreSkippedAndChangedOnesReplaced) {
  write_file(dir_ / "docs" / "a.txt", "Il gatto dorme sul divano.");
  write_file(dir_ / "docs" / "b.txt", "Il cane corre nel prato.");
  ASSERT_TRUE(run({dir_ / "docs"}));
  const auto note_a = source_note_path(root_, 1);
  // A hand-edited note shows whether skipping rewrites it: a skip leaves an existing note
  // untouched.
  write_file(note_a, "nota modificata a mano");

  auto again = run({dir_ / "docs"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped, 2u);
  EXPECT_EQ(again->chunks, 0u);
  EXPECT_EQ(again->items[0].message, "Gi\xC3\xA0 presente e invariato");
  EXPECT_EQ(read_file(note_a), "nota modificata a mano");  // skipped: note left alone

  write_file(dir_ / "docs" / "a.txt", "Il gatto dorme sul tappeto.");
  // Passing the file itself rather than its folder imports just that one file.
  auto changed = run({dir_ / "docs" / "a.txt"});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->imported, 1u);
  // count returns the first column of the first row, here the id, which must still be 1: the
  // changed file replaces its rows under the same document.
  EXPECT_EQ(count("SELECT id FROM documents WHERE name = 'a.txt'"), 1);  // same id
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'divano'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'tappeto'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 2);
  EXPECT_NE(read_file(note_a).find("Il gatto dorme sul tappeto."), std::string::npos);
  // Still two notes: replacing a document rewrites its note instead of adding another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "sources"), {}), 2);
}

TEST_F(ImportTest, SkippedFileRestoresAMissingNote) {
  write_file(dir_ / "docs" / "a.txt", "Testo.");
  ASSERT_TRUE(run({dir_ / "docs"}));
  const std::string note = read_file(source_note_path(root_, 1));
  std::filesystem::remove(source_note_path(root_, 1));
  auto again = run({dir_ / "docs"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->skipped, 1u);
  EXPECT_EQ(read_file(source_note_path(root_, 1)), note);
  // An empty note counts as missing and is written again in full.
  write_file(source_note_path(root_, 1), "");  // what a power cut can leave behind
  ASSERT_TRUE(run({dir_ / "docs"}));
  EXPECT_EQ(read_file(source_note_path(root_, 1)), note);
}

// One file per outcome from the reader: one that never finishes until asked to stop, one that
// throws, and one that returns three pages and is reported as read with OCR.
TEST_F(ImportTest, ExtractionOutcomesFromTheReader) {
  write_file(dir_ / "docs" / "1-lento.txt", "x");
  write_file(dir_ / "docs" / "2-rotto.txt", "x");
  write_file(dir_ / "docs" / "3-ocr.pdf", "x");
  // The flag is shared, not captured by reference, because the abandoned extraction can still be
  // running after run returns.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  ImportOptions options;
  options.extraction_timeout = std::chrono::seconds(1);
  options.extractor = [stopped](const std::filesystem::path& path, std::stop_token stop)
      -> std::expected<documents::ExtractedDocument, documents::DocumentError> {
    const auto name = path.filename().string();
    if (name == "1-lento.txt") {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      *stopped = true;
      return std::unexpected(documents::DocumentError::no_text());
    }
    if (name == "2-rotto.txt") throw std::runtime_error("guasto");
    documents::ExtractedDocument d{"abc", "pdf", {}, true};
    for (std::uint64_t page = 1; page <= 3; ++page) d.pages.push_back({page, "Pagina " + std::to_string(page)});
    return d;
  };
  auto result = run({dir_ / "docs"}, options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->items.size(), 3u);
  EXPECT_EQ(result->items[0].message, "estrazione interrotta dopo 1 secondi");
  EXPECT_EQ(result->failed[0], (dir_ / "docs" / "1-lento.txt").string() + ": estrazione interrotta dopo 1 secondi");
  EXPECT_EQ(result->items[1].message, "estrazione interrotta in modo imprevisto");
  EXPECT_EQ(result->items[2].message, "Indicizzato con OCR \xC2\xB7 3 passaggi");
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE page = 3"), 1);
  // The abandoned extraction was asked to stop.
  for (int i = 0; i < 400 && !*stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives the stopped extraction up to 2 seconds (400 waits of 5 ms) to notice the
  // request.
  EXPECT_TRUE(*stopped);
}

// The import's threads (and the programs they start) run below the window's priority, while
// the thread that called the import keeps its own: both read and write orders stay the same.
TEST_F(ImportTest, ReadsAtALowerPriorityThanItsCaller) {
  // getpriority with a thread id reads that thread's own nice value on Linux. errno is reset
  // because -1 is a valid result, and -100 marks a failed call.
  const auto nice_of_this_thread = [] {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    return errno == 0 ? value : -100;
  };
  const int caller_before = nice_of_this_thread();
  // The caller must run below nice 10, or the lowered priority of the import's threads could not
  // be told apart from its own.
  ASSERT_LT(caller_before, 10) << "the test runs at a background priority already";
  write_file(dir_ / "docs" / "a.txt", "Testo del verbale.");
  write_file(dir_ / "docs" / "b.txt", "Secondo verbale.");
  auto seen = std::make_shared<std::vector<int>>();
  auto mutex = std::make_shared<std::mutex>();
  for (const bool read_ahead : {false, true}) {
    seen->clear();
    ImportOptions options;
    options.read_ahead = read_ahead;
    options.readers = 2;
    options.extractor = [=](const std::filesystem::path& path, std::stop_token stop) {
      {
        const std::lock_guard lock(*mutex);
        seen->push_back(nice_of_this_thread());
      }
      return documents::extract(path, std::move(stop));
    };
    // b.txt changes on the second pass, so it is extracted again rather than skipped and seen gets
    // at least one value in the read-ahead case.
    write_file(dir_ / "docs" / "b.txt", read_ahead ? "Secondo verbale, rivisto." : "Secondo verbale.");
    auto result = run({dir_ / "docs"}, options);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_FALSE(seen->empty());
    // Every extraction, whether one at a time or ahead, ran at nice 10 or more, while the calling
    // thread is back at its own value.
    for (const int nice : *seen) EXPECT_GE(nice, 10) << (read_ahead ? "read ahead" : "one at a time");
    EXPECT_EQ(nice_of_this_thread(), caller_before);
  }
  // Extraction threads are kept for the next file; the background import's ones must not
  // serve an extraction asked for at the caller's own priority, and a busy one not at all.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // This extraction gives up after 200 ms but its reader keeps looping until release is set, so
  // one kept extraction thread stays busy through the rounds below.
  auto held = extract_with_timeout(dir_ / "docs" / "a.txt", std::chrono::milliseconds(200),
                                   [release](const std::filesystem::path&, std::stop_token)
                                       -> std::expected<documents::ExtractedDocument, documents::DocumentError> {
                                     while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     return std::unexpected(documents::DocumentError::no_text());
                                   });
  // The timeout makes the result an error even though the reader has not returned.
  EXPECT_FALSE(held.has_value());
  // Three rounds, so a kept thread left at the import's priority would surface in at least one of
  // them.
  for (int round = 0; round < 3; ++round) {
    int nice = -100;
    auto read = extract_with_timeout(dir_ / "docs" / "a.txt", std::chrono::seconds(5),
                                     [&](const std::filesystem::path& path, std::stop_token stop) {
                                       nice = nice_of_this_thread();
                                       return documents::extract(path, std::move(stop));
                                     });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(nice, caller_before) << "round " << round;
  }
  *release = true;
}

TEST_F(ImportTest, MissingWikiFailsBeforeAnyEvent) {
  write_file(dir_ / "docs" / "a.txt", "Testo.");
  // With the wiki's folder gone, the import fails before its first event.
  std::filesystem::remove_all(root_);
  auto result = run({dir_ / "docs"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Wiki non trovata");
  EXPECT_TRUE(events_.empty());
}

// The store failing ends the import, but not its report: the files handled before keep their
// items, the rest are counted as not reached, and the reason is given.
TEST_F(ImportTest, DroppedDocumentsTableEndsAtFirstGoodFile) {
  // a.txt fails extraction without a write, so b.txt is the first file that needs the dropped
  // table and ends the import there.
  write_file(dir_ / "docs" / "a.txt", "   ");
  write_file(dir_ / "docs" / "b.txt", "Buono.");
  write_file(dir_ / "docs" / "c.txt", "Mai letto.");
  {
    auto db = Connection::open(root_ / "wiki.sqlite3");
    ASSERT_TRUE(db->exec("DROP TABLE documents"));
  }
  auto result = run({dir_ / "docs"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->interrupted, "database non disponibile: no such table: documents");
  ASSERT_EQ(result->items.size(), 1u);
  EXPECT_EQ(result->items[0].status, "failed");
  // b.txt and c.txt are both not reached: b's failed write is not counted as an item.
  EXPECT_EQ(result->not_reached, 2u);
  // The closing event keeps processed at 1, the files handled, not the total of 3.
  EXPECT_EQ(events_, (std::vector<std::string>{event(0, 3, "a.txt"), event(1, 3, "b.txt"), event(1, 3, "")}));
}

// A note that cannot be written takes its document's rows back with it: the index never holds a
// document whose note is missing, and the next import stores it whole.
TEST_F(ImportTest, MissingSourcesFolderEndsTheImportWithNothingHalfStored) {
  write_file(dir_ / "docs" / "a.txt", "Testo.");
  // Without the notes folder the first note cannot be written, and its document's rows are taken
  // back, so both counts stay 0.
  std::filesystem::remove_all(root_ / "sources");
  auto result = run({dir_ / "docs"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->interrupted, "operazione sui file non riuscita: No such file or directory");
  EXPECT_EQ(result->not_reached, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 0);
}

// Readers keep answering with the last committed state while an import writes.
TEST_F(ImportTest, ReadersNeverFailDuringAnImport) {
  // Sixty files, each with forty lines containing "Frase", so the import takes long enough for
  // many reads to overlap it.
  for (int i = 0; i < 60; ++i) {
    std::string body;
    for (int k = 0; k < 40; ++k) body += "Frase numero " + std::to_string(k) + " del documento " + std::to_string(i) + ".\n";
    write_file(dir_ / "docs" / ("f" + std::to_string(1000 + i) + ".txt"), body);
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::string failure;
  // A second thread keeps reading the registry, the chat history and the wiki's index until the
  // import ends.
  std::thread reader([&] {
    std::uint64_t last_documents = 0;
    while (!done) {
      auto wikis = list_wikis(registry());
      auto history = chat_history(registry(), id_);
      if (!wikis || !history || wikis->size() != 1) {
        ++failures;
        failure = !wikis ? wikis.error().message() : !history ? history.error().message() : "list";
        continue;
      }
      // The document count shown for the wiki may grow but never go back.
      if ((*wikis)[0].document_count < last_documents) ++failures, failure = "count went back";
      last_documents = (*wikis)[0].document_count;
      // One read snapshot: every committed document has all its passages in the index.
      auto db = Connection::open(root_ / "wiki.sqlite3");
      // BEGIN opens one read transaction, so the three counts below all see the same committed
      // state; chunks equal to documents relies on each of these files making exactly one passage.
      auto begun = db ? db->exec("BEGIN") : SqlResult<void>(std::unexpected(db.error()));
      auto documents = begun ? query_int64(*db, "SELECT count(*) FROM documents") : std::unexpected(begun.error());
      auto chunks = begun ? query_int64(*db, "SELECT count(*) FROM chunks") : std::unexpected(begun.error());
      auto matches = begun ? query_int64(*db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'frase'")
                           : std::unexpected(begun.error());
      if (!documents || !chunks || !matches) {
        ++failures;
        failure = "snapshot read failed";
      } else if (*chunks != *documents || *matches != *documents) {
        ++failures;
        failure = "half-written document visible";
      }
    }
  });
  auto result = run({dir_ / "docs"});
  done = true;
  reader.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->imported, 60u);
  // failure is written only by the reader thread and read here after join, which orders the two
  // accesses.
  EXPECT_EQ(failures.load(), 0) << failure;
}

}  // namespace
}  // namespace corvia::importer
