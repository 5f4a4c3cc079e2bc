// The import's progress by work: what each file weighs, the pages of a PDF moving the work done
// before its file is stored, the wiki's counts in the events, and how often events go out.
// Real files, the real OCR helper, real SQLite.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "import/import.hpp"
#include "import/progress.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::importer {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const fs::path kPdfFixtures = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";

// Every event an import sends, in order, from whichever thread sent it.
struct Recorder {
  std::mutex mutex;
  std::vector<ImportProgress> events;
  ProgressEvents sink() {
    return [this](const ImportProgress& p) {
      std::lock_guard lock(mutex);
      events.push_back(p);
    };
  }
};

class ProgressTest : public testing::WikiFixture {
 protected:
  DataResult<ImportResult> run(const std::vector<fs::path>& paths, Recorder& recorder,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(200)) {
    ImportOptions options;
    options.events = recorder.sink();
    options.progress_interval = interval;
    return import_documents_with_progress(registry(), id_, paths, {}, options);
  }
  std::int64_t count(const std::string& sql) {
    auto db = database::Connection::open(root_ / "wiki.sqlite3");
    return database::query_int64(*db, sql).value_or(-1);
  }
};

// What the events of one import must keep whatever the timing: scanning first, work done and
// files done never going back, work done never past the total, the wiki's counts only growing
// (nothing is removed by an import), and the last event the only one without a current file.
void expect_well_formed(const std::vector<ImportProgress>& events) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().phase, "scanning");
  EXPECT_EQ(events.front().work_total, 0);
  for (std::size_t k = 1; k < events.size(); ++k) {
    SCOPED_TRACE("event " + std::to_string(k));
    const ImportProgress& before = events[k - 1];
    const ImportProgress& now = events[k];
    EXPECT_EQ(now.phase, "indexing");
    EXPECT_GE(now.work_done, before.work_done);
    EXPECT_GE(now.files_done, before.files_done);
    EXPECT_LE(now.work_done, now.work_total);
    EXPECT_EQ(now.processed, now.files_done);
    EXPECT_EQ(now.total, now.files_total);
    EXPECT_GE(now.document_count, before.document_count);
    EXPECT_EQ(now.current_file.empty(), k + 1 == events.size());
  }
}

// A text weighs its bytes, a text-layer page work::text_page, a recognised page work::ocr_page,
// each file work::per_file more; a complete import ends with all of it done.
TEST_F(ProgressTest, FilesWeighTheirBytesPagesAndRecognisedPages) {
  const fs::path docs = dir_ / "docs";
  const std::string note = "Il verbale della riunione del consiglio comunale.";
  write_file(docs / "a-nota.txt", note);
  fs::copy_file(kPdfFixtures / "text-pages.pdf", docs / "b-testo.pdf");          // 3 text pages
  fs::copy_file(kPdfFixtures / "text-blank-middle.pdf", docs / "c-misto.pdf");   // 2 text, 1 blank
  fs::copy_file(kPdfFixtures / "scan-italian.pdf", docs / "d-scansione.pdf");    // 3 scanned
  Recorder recorder;
  auto result = run({docs}, recorder);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->imported, 4u);
  expect_well_formed(recorder.events);
  const ImportProgress& last = recorder.events.back();
  const double expected = 4 * work::per_file + double(note.size()) + 5 * work::text_page + 4 * work::ocr_page;
  EXPECT_DOUBLE_EQ(last.work_total, expected);
  EXPECT_DOUBLE_EQ(last.work_done, last.work_total);
  EXPECT_EQ(last.files_done, 4u);
  EXPECT_EQ(last.files_total, 4u);
  EXPECT_FALSE(last.current_page.has_value());
  // The JSON of the last event says the same.
  const Json json = to_json(last);
  EXPECT_EQ(json["workDone"], json["workTotal"]);
  EXPECT_EQ(json["wikiId"], id_);
  EXPECT_TRUE(json["currentPage"].is_null());
}

// A scan of 12 pages is recognised page by page: events come while its file is not yet stored,
// naming its page, with work done that has moved.
TEST_F(ProgressTest, ALongScanMovesTheWorkBeforeItsFileIsDone) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  fs::copy_file(kPdfFixtures / "scan-12.pdf", docs / "scansione.pdf");
  Recorder recorder;
  auto result = run({docs}, recorder, std::chrono::milliseconds(20));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->imported, 1u);
  expect_well_formed(recorder.events);
  std::vector<std::uint64_t> pages_seen;
  double work_before_stored = 0;
  for (const ImportProgress& event : recorder.events) {
    if (event.files_done != 0 || event.phase != "indexing") continue;
    if (event.current_page) {
      EXPECT_EQ(event.current_pages, 12u);
      pages_seen.push_back(*event.current_page);
    }
    work_before_stored = std::max(work_before_stored, event.work_done);
  }
  const auto partial = std::ranges::count_if(pages_seen, [](std::uint64_t page) { return page > 0 && page < 12; });
  EXPECT_GE(partial, 2) << "no event told a page of the scan before its end";
  EXPECT_GE(work_before_stored, 6 * work::ocr_page) << "the work sat still while the scan was read";
  EXPECT_DOUBLE_EQ(recorder.events.back().work_total, work::per_file + 12 * work::ocr_page);
}

// The counts start from what the wiki holds, grow as files land, and a file imported again in a
// new version replaces its passages instead of adding to them.
TEST_F(ProgressTest, CountsFollowTheWikiAsFilesLand) {
  const fs::path docs = dir_ / "docs";
  std::string long_note;
  for (int i = 0; i < 400; ++i) long_note += "Riga " + std::to_string(i) + " del registro delle presenze del comune.\n";
  write_file(docs / "a.txt", long_note);
  write_file(docs / "b.txt", "Seconda nota.");
  Recorder first;
  ASSERT_TRUE(run({docs}, first));
  expect_well_formed(first.events);
  EXPECT_EQ(first.events.front().document_count, 0u);
  EXPECT_EQ(first.events.back().document_count, 2u);
  EXPECT_EQ(std::int64_t(first.events.back().chunk_count), count("SELECT count(*) FROM chunks"));
  ASSERT_GT(count("SELECT count(*) FROM chunks"), 3) << "the long note should make several passages";

  // a.txt shrinks to one passage, c.txt is new, b.txt is unchanged.
  write_file(docs / "a.txt", "Registro ridotto.");
  write_file(docs / "c.txt", "Terza nota.");
  Recorder second;
  ASSERT_TRUE(run({docs}, second));
  const ImportProgress& start = second.events.front();
  EXPECT_EQ(start.document_count, 2u);
  EXPECT_EQ(start.chunk_count, first.events.back().chunk_count);
  const ImportProgress& last = second.events.back();
  EXPECT_EQ(std::int64_t(last.document_count), count("SELECT count(*) FROM documents"));
  EXPECT_EQ(std::int64_t(last.chunk_count), count("SELECT count(*) FROM chunks"));
  EXPECT_EQ(last.document_count, 3u);
  EXPECT_EQ(last.chunk_count, 3u);
}

// Counts in the events grow one file at a time, never ahead of what is stored: with one event per
// file (a long interval is not needed: each file is large enough to be seen), an event's counts
// are at most those of the database when it is sent.
TEST_F(ProgressTest, CountsNeverRunAheadOfTheDatabase) {
  const fs::path docs = dir_ / "docs";
  for (int i = 0; i < 30; ++i) write_file(docs / ("n" + std::to_string(10 + i) + ".txt"), "Nota numero " + std::to_string(i));
  std::mutex mutex;
  std::vector<std::string> problems;
  std::uint64_t events = 0;
  ImportOptions options;
  options.progress_interval = std::chrono::milliseconds(0);
  options.events = [&](const ImportProgress& p) {
    std::lock_guard lock(mutex);
    ++events;
    const auto stored = count("SELECT count(*) FROM documents");
    if (std::int64_t(p.document_count) > stored) {
      problems.push_back("event tells " + std::to_string(p.document_count) + " documents, " + std::to_string(stored) +
                         " stored");
    }
  };
  // The writer waits a little before each file, so that events fall between files.
  auto result = import_documents_with_progress(
      registry(), id_, {docs},
      [](std::uint64_t, std::uint64_t, const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
      options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GT(events, 10u);
}

// The meter alone: a burst of page reports gives a handful of events, not one each; reports that
// come after the last event are dropped; the last event is sent even when the one before was just
// sent.
TEST(ProgressMeterTest, ABurstOfPageReportsGivesFewEventsAndTheLastAlwaysComes) {
  testing::TempDir dir;
  write_file(dir / "manuale.pdf", std::string(10'000, 'x'));  // not a PDF: its outline is unknown
  std::mutex mutex;
  std::vector<ImportProgress> events;
  ProgressMeter meter(7, [&](const ImportProgress& p) {
    std::lock_guard lock(mutex);
    events.push_back(p);
  }, std::chrono::milliseconds(200));
  meter.scanning(5, 50);
  meter.start({dir / "manuale.pdf"});
  meter.writing(0);
  auto pages = meter.pages_of(0);
  ASSERT_NE(pages, nullptr);
  constexpr std::uint64_t kPages = 20'000;
  pages->page_count(kPages);
  for (std::uint64_t page = 1; page <= kPages; ++page) pages->page_done(page, false);
  const ImportProgress before_end = meter.snapshot();
  EXPECT_EQ(before_end.current_page, kPages);
  EXPECT_EQ(before_end.current_pages, kPages);
  EXPECT_DOUBLE_EQ(before_end.work_total, work::per_file + kPages * work::text_page);
  EXPECT_GT(before_end.work_done, 0.5 * before_end.work_total);
  EXPECT_LT(before_end.work_done, before_end.work_total) << "storing it is still to come";
  meter.handled(0, 1, 40);
  meter.finish(1);
  pages->page_done(1, true);  // an extraction given up on, reporting late
  std::lock_guard lock(mutex);
  ASSERT_GE(events.size(), 3u);
  EXPECT_LT(events.size(), 20u) << "a burst of " << kPages << " reports sent " << events.size() << " events";
  const ImportProgress& last = events.back();
  EXPECT_EQ(last.wiki_id, 7);
  EXPECT_EQ(last.current_file, "");
  EXPECT_EQ(last.files_done, 1u);
  EXPECT_DOUBLE_EQ(last.work_done, last.work_total);
  EXPECT_EQ(last.document_count, 6u);
  EXPECT_EQ(last.chunk_count, 90u);
}

// Pages that turn out to need OCR raise the total by their weight; a recognised page counts its
// whole weight at once; a file that fails counts whole, so a complete import ends at its total.
TEST(ProgressMeterTest, PagesNeedingOcrRaiseTheTotalAndFailuresStillFinish) {
  testing::TempDir dir;
  write_file(dir / "a.pdf", "x");
  write_file(dir / "b.txt", std::string(1000, 't'));
  ProgressMeter meter(1, {}, std::chrono::milliseconds(200));
  meter.scanning(0, 0);
  meter.start({dir / "a.pdf", dir / "b.txt"});
  auto pages = meter.pages_of(0);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(meter.pages_of(1), nullptr) << "a text has no pages to tell";
  pages->page_count(4);
  const double text_only = meter.snapshot().work_total;
  EXPECT_DOUBLE_EQ(text_only, 2 * work::per_file + 1000 + 4 * work::text_page);
  pages->page_done(1, false);
  pages->needs_ocr(2);
  pages->needs_ocr(2);  // told twice, counted once
  pages->needs_ocr(9);  // past the last page: ignored
  EXPECT_DOUBLE_EQ(meter.snapshot().work_total, text_only - work::text_page + work::ocr_page);
  const double before = meter.snapshot().work_done;
  pages->page_done(2, true);
  EXPECT_DOUBLE_EQ(meter.snapshot().work_done, before + work::ocr_page);
  meter.handled(0, 0, 0);  // failed: counts whole all the same
  meter.handled(1, 1, 1);
  const ImportProgress end = meter.snapshot();
  EXPECT_DOUBLE_EQ(end.work_done, end.work_total);
  EXPECT_EQ(end.files_done, 2u);
}

}  // namespace
}  // namespace corvia::importer
