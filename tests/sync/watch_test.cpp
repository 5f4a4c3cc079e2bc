// The watch on real folders: GIO's monitors, the wait for quiet, one sync for a burst.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "database/passage_search.hpp"
#include "import/import.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"
#include "sync/watch.hpp"

namespace corvia::sync {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using namespace std::chrono_literals;

// Longer than the wait for quiet with room to spare: a sync that was going to come has come.
constexpr auto kSettle = 2500ms;

class WatchTest : public testing::WikiFixture {
 protected:
  void SetUp() override {
    WikiFixture::SetUp();
    docs_ = dir_ / "docs";
    write_file(docs_ / "a.txt", "Il contratto di affitto scade a marzo.");
    write_file(docs_ / "sub" / "b.txt", "La bolletta della luce arriva ogni due mesi.");
  }
  void TearDown() override { watch_.reset(); }

  void import(const std::vector<fs::path>& paths) {
    ASSERT_TRUE(importer::import_documents_with_progress(registry(), id_, paths, {}).has_value());
  }

  // Starts watching the wiki and waits for the first sync.
  void start(WatchOptions options = {}) {
    watch_.emplace(
        registry(),
        [this](std::int64_t wiki, const Json& report) {
          std::lock_guard lock(mutex_);
          reports_.push_back(Json{{"wikiId", wiki}, {"report", report}});
          told_.notify_all();
        },
        Watch::RunSync{}, options);
    watch_->watch(id_);
    ASSERT_TRUE(watch_->wait_for_syncs(1, 20s));
  }

  // Waits for the n-th report, at most 20 s.
  std::optional<Json> report(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!told_.wait_for(lock, 20s, [&] { return reports_.size() >= n; })) return std::nullopt;
    return reports_[n - 1];
  }
  std::size_t reports() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  std::vector<std::string> names(const Json& report) {
    std::vector<std::string> out;
    for (const auto& item : report["report"]["items"]) out.push_back(item["status"].get<std::string>() + " " + item["name"].get<std::string>());
    return out;
  }

  fs::path docs_;
  std::optional<Watch> watch_;
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<Json> reports_;
};

TEST_F(WatchTest, AChangeGivesOneReportAndIsSearchable) {
  import({docs_});
  start();
  EXPECT_EQ(reports(), 0u) << "the first sync had nothing to do";
  write_file(docs_ / "sub" / "c.txt", "La caldaia va revisionata ogni anno.");
  const auto told = report(1);
  ASSERT_TRUE(told.has_value()) << "no report";
  EXPECT_EQ((*told)["wikiId"], id_);
  EXPECT_EQ(names(*told), std::vector<std::string>{"imported c.txt"});
  auto found = database::search_passages(root_, "caldaia", 0, 5);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].document_name, "c.txt");
  std::this_thread::sleep_for(kSettle);
  // One sync for the change (its own writes in the wiki's folder start none), one report.
  EXPECT_EQ(watch_->syncs_done(), 2u);
  EXPECT_EQ(reports(), 1u);
}

TEST_F(WatchTest, ABurstOfFiftyChangesIsOneSync) {
  import({docs_});
  start();
  for (int i = 0; i < 50; ++i) {
    write_file(docs_ / ("nota-" + std::to_string(i) + ".txt"), "Nota numero " + std::to_string(i) + " sul condominio.");
  }
  const auto told = report(1);
  ASSERT_TRUE(told.has_value()) << "no report";
  EXPECT_EQ((*told)["report"]["imported"], 50);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(watch_->syncs_done(), 2u);
  EXPECT_EQ(reports(), 1u);
}

// A deletion is reported; a sync that finds nothing to do (the same bytes written again) is not;
// a folder made after the watch began is watched from the sync that follows it.
TEST_F(WatchTest, RemovalsAreToldNoOpSyncsAreNotAndNewFoldersAreWatched) {
  import({docs_});
  start();
  fs::remove(docs_ / "sub" / "b.txt");
  auto told = report(1);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(names(*told), std::vector<std::string>{"removed b.txt"});
  ASSERT_TRUE(watch_->wait_for_syncs(2, 20s));

  write_file(docs_ / "a.txt", "Il contratto di affitto scade a marzo.");
  ASSERT_TRUE(watch_->wait_for_syncs(3, 20s)) << "the rewrite started no sync";
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(reports(), 1u);

  fs::create_directories(docs_ / "nuova");
  ASSERT_TRUE(watch_->wait_for_syncs(4, 20s)) << "the new folder started no sync";
  write_file(docs_ / "nuova" / "d.txt", "Il giardino va curato in primavera.");
  told = report(2);
  ASSERT_TRUE(told.has_value()) << "a file in the new folder was not seen";
  EXPECT_EQ(names(*told), std::vector<std::string>{"imported d.txt"});
}

// A source folder renamed away (a drive unplugged) is told once as unreachable; the next syncs,
// which find it so again, tell nothing.
TEST_F(WatchTest, AFolderGoneIsToldOnce) {
  write_file(dir_ / "altra" / "x.txt", "Un documento di un'altra cartella.");
  import({docs_, dir_ / "altra"});
  start();
  fs::rename(docs_, dir_ / "docs-altrove");
  const auto told = report(1);
  ASSERT_TRUE(told.has_value()) << "no report";
  EXPECT_EQ(names(*told), std::vector<std::string>{"unreachable docs"});
  ASSERT_TRUE(watch_->wait_for_syncs(2, 20s));
  write_file(dir_ / "altra" / "x.txt", "Un documento di un'altra cartella.");
  ASSERT_TRUE(watch_->wait_for_syncs(3, 20s));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(reports(), 1u);
}

// A folder imported while the wiki is watched is watched too once the watch is told.
TEST_F(WatchTest, AFolderImportedWhileWatchingIsWatchedAfterARefresh) {
  import({docs_});
  start();
  write_file(dir_ / "altra" / "x.txt", "Un documento di un'altra cartella.");
  import({dir_ / "altra"});
  watch_->refresh(id_);
  // The refresh is done on the watch's thread, in a moment.
  std::this_thread::sleep_for(300ms);
  write_file(dir_ / "altra" / "y.txt", "Il giardino va curato in primavera.");
  const auto told = report(1);
  ASSERT_TRUE(told.has_value()) << "a file in the folder imported later was not seen";
  EXPECT_EQ(names(*told), std::vector<std::string>{"imported y.txt"});
}

TEST_F(WatchTest, WatchingNothingStopsTheSyncs) {
  import({docs_});
  start();
  const auto done = watch_->syncs_done();
  watch_->watch(std::nullopt);
  std::this_thread::sleep_for(200ms);
  write_file(docs_ / "c.txt", "Un file che nessuno guarda.");
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(watch_->syncs_done(), done);
  EXPECT_EQ(reports(), 0u);
}

// The wiki kept inside the folder it follows: the notes and the index a sync writes are not
// changes of its sources, so one change is one sync, not a loop.
TEST_F(WatchTest, TheWikisOwnWritesInsideAWatchedFolderStartNoSync) {
  import({dir_.path()});
  start();
  write_file(docs_ / "c.txt", "La caldaia va revisionata ogni anno.");
  ASSERT_TRUE(report(1).has_value());
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(watch_->syncs_done(), 2u);
  EXPECT_EQ(reports(), 1u);
}

// A burst that never goes quiet is still synced, at the latest `longest` after it began.
TEST_F(WatchTest, ChangesThatNeverStopAreSyncedAtTheLatestLongestAfterTheFirst) {
  import({docs_});
  start({.quiet = 800ms, .longest = 2000ms});
  const auto until = std::chrono::steady_clock::now() + 5s;
  int i = 0;
  while (std::chrono::steady_clock::now() < until && reports() == 0) {
    write_file(docs_ / ("flusso-" + std::to_string(i++) + ".txt"), "Riga " + std::to_string(i));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(reports(), 1u) << "nothing was synced while the changes went on";
}

}  // namespace
}  // namespace corvia::sync
