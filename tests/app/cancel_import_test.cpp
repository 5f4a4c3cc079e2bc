// "cancel_import" through the command table: it answers at once, and the import it stops
// returns its report so far with the files not reached counted and no helper left running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/running_imports.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

namespace fs = std::filesystem;

// Drops every event, since these tests judge a stop only by the command's reply and by which
// helper processes are left.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// Lists the OCR helper processes whose parent is this test process, through
// testing::ocr_helpers_of; an empty list means no helper is running.
std::vector<pid_t> helpers() { return testing::ocr_helpers_of(::getpid()); }

// Dispatches a command and blocks on the promise until its reply arrives. An error reply fails the
// test through EXPECT_TRUE and yields a null Json, so a caller comparing the result with true or
// false fails instead of crashing.
Json reply_of(CommandRouter& router, std::string_view name, const Json& arguments) {
  std::promise<CommandResult> promise;
  EXPECT_TRUE(router.dispatch(name, arguments, [&](CommandResult r) { promise.set_value(std::move(r)); }));
  auto result = promise.get_future().get();
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? result->parse() : Json();
}

TEST(CancelImport, StopsTheWikisImportAndReturnsItsReportSoFar) {
  testing::TempDir dir;
  auto state = start_up(dir / "dati");
  ASSERT_TRUE(state.has_value()) << state.error();
  NoEvents events;
  Runtime runtime{2, 1};
  CommandRouter router(*state, events, runtime);
  fs::create_directories(dir / "archivio");
  const Json created = reply_of(router, "create_wiki",
                                Json{{"name", "Alfa"}, {"language", "Italiano"}, {"rootPath", (dir / "archivio").string()}});
  const std::int64_t id = created["id"].get<std::int64_t>();

  // Nothing runs yet: nothing to stop, and the answer says so.
  EXPECT_EQ(reply_of(router, "cancel_import", Json{{"wikiId", id}}), false);

  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  const fs::path scan = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "scan-12.pdf";
  // Six copies of one scanned PDF give the import enough slow OCR work that the stop arrives while
  // some files are still unread.
  for (int i = 0; i < 6; ++i) fs::copy_file(scan, docs / ("s" + std::to_string(i) + ".pdf"));

  std::promise<CommandResult> imported;
  ASSERT_TRUE(router.dispatch("import_documents", Json{{"wikiId", id}, {"paths", {docs.string()}}},
                              [&](CommandResult r) { imported.set_value(std::move(r)); }));
  // Polls up to 2000 times at 5 ms, about ten seconds, so that the cancel is sent only once OCR is
  // really under way.
  for (int i = 0; i < 2000 && helpers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(helpers().empty()) << "no helper was seen at work";

  // Another wiki's id stops nothing.
  EXPECT_EQ(reply_of(router, "cancel_import", Json{{"wikiId", id + 1}}), false);
  // The cancel replies true at once, before the import has unwound; the import's own reply comes
  // later through the promise.
  EXPECT_EQ(reply_of(router, "cancel_import", Json{{"wikiId", id}}), true);

  auto result = imported.get_future().get();
  ASSERT_TRUE(result.has_value()) << result.error();
  const Json report = result->parse();
  EXPECT_EQ(report["interrupted"], "importazione interrotta dall'utente");
  EXPECT_GT(report["notReached"].get<int>(), 0);
  // Each of the six files is either an item or counted in notReached, and the sum must be exactly
  // six, so no file is counted twice or lost.
  EXPECT_EQ(report["items"].size() + report["notReached"].get<std::size_t>(), 6u);
  EXPECT_TRUE(helpers().empty()) << "a helper outlived the stopped import";
  // The stopped import must also have removed its entry from running_imports, or a later import of
  // the same wiki could be taken as still running.
  EXPECT_EQ(running_imports().count(), 0u);
}

// A sync is stopped the same way: its files not reached are counted, no helper outlives it.
TEST(CancelImport, StopsAWikisSync) {
  testing::TempDir dir;
  auto state = start_up(dir / "dati");
  ASSERT_TRUE(state.has_value()) << state.error();
  NoEvents events;
  Runtime runtime{2, 1};
  CommandRouter router(*state, events, runtime);
  fs::create_directories(dir / "archivio");
  const Json created = reply_of(router, "create_wiki",
                                Json{{"name", "Alfa"}, {"language", "Italiano"}, {"rootPath", (dir / "archivio").string()}});
  const std::int64_t id = created["id"].get<std::int64_t>();
  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  // The folder is remembered empty; the scans arrive afterwards, for the sync to read.
  reply_of(router, "import_documents", Json{{"wikiId", id}, {"paths", {docs.string()}}});
  const fs::path scan = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "scan-12.pdf";
  for (int i = 0; i < 6; ++i) fs::copy_file(scan, docs / ("s" + std::to_string(i) + ".pdf"));

  std::promise<CommandResult> synced;
  ASSERT_TRUE(router.dispatch("sync_wiki", Json{{"wikiId", id}},
                              [&](CommandResult r) { synced.set_value(std::move(r)); }));
  for (int i = 0; i < 2000 && helpers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(helpers().empty()) << "no helper was seen at work";
  EXPECT_EQ(reply_of(router, "cancel_import", Json{{"wikiId", id}}), true);

  auto result = synced.get_future().get();
  ASSERT_TRUE(result.has_value()) << result.error();
  const Json report = result->parse();
  // The wording differs from the import's, so a report tells a stopped sync from a stopped import.
  EXPECT_EQ(report["interrupted"], "aggiornamento interrotto dall'utente");
  EXPECT_GT(report["notReached"].get<int>(), 0);
  EXPECT_EQ(report["items"].size() + report["notReached"].get<std::size_t>(), 6u);
  EXPECT_TRUE(helpers().empty()) << "a helper outlived the stopped sync";
  EXPECT_EQ(running_imports().count(), 0u);
}

}  // namespace
}  // namespace corvia::app
