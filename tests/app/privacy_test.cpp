#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>

#include "app/commands.hpp"
#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace corvia::app {
namespace {

using testing::mode_of;
using testing::ScopedUmask;
using testing::TempDir;
using testing::write_file;

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// Every entry under `root` (not `root` itself), as path relative to it -> permission bits.
std::map<std::string, mode_t> modes_under(const std::filesystem::path& root) {
  std::map<std::string, mode_t> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out[entry.path().lexically_relative(root).string()] = *mode_of(entry.path());
  }
  return out;
}

// The whole life of a wiki through the command table, with a umask that lets others read
// whatever is made with the system's default modes: the data folder and its parents, the
// registry, the wiki folder, its subfolders, index.md, the index database with its -wal
// and -shm files, the notes of an import and the conversation's transcript.
class Privacy : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override {
    // The person's own folders, made as anyone makes them.
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "archivio");
    std::filesystem::permissions(dir_ / "archivio", std::filesystem::perms(0755));
    write_file(dir_ / "documenti" / "contratto.txt", "Il canone di locazione scade il 31 marzo.\n");
    write_file(dir_ / "documenti" / "nota.md", "# Nota\n\nLa caldaia va revisionata ogni anno.\n");
  }
  std::expected<Json, std::string> call(CommandRouter& router, std::string_view name, const Json& arguments) {
    std::promise<CommandResult> promise;
    EXPECT_TRUE(router.dispatch(name, arguments, [&](CommandResult r) { promise.set_value(std::move(r)); }));
    auto result = promise.get_future().get();
    if (!result) return std::unexpected(result.error());
    return result->parse();
  }
  // Runs start-up, creation, an import and a chat sync; returns the wiki's folder. The
  // connections in `held` keep each database's -wal and -shm files in place (the last
  // connection to close removes them).
  std::filesystem::path live_a_wiki(const std::filesystem::path& data_folder,
                                    std::vector<database::Connection>& held) {
    auto state = start_up(data_folder);
    EXPECT_TRUE(state.has_value()) << state.error();
    if (!state) return {};
    held.push_back(*database::Connection::open(state->registry_path));
    NoEvents events;
    Runtime runtime(2, 1);
    CommandRouter router(*state, events, runtime);
    auto wiki = call(router, "create_wiki",
                     Json{{"name", "Casa"}, {"language", "Italiano"}, {"rootPath", (dir_ / "archivio").string()}});
    EXPECT_TRUE(wiki.has_value()) << wiki.error();
    if (!wiki) return {};
    const std::filesystem::path root = (*wiki)["rootPath"].get<std::string>();
    held.push_back(*database::Connection::open(root / "wiki.sqlite3"));
    for (auto& connection : held) EXPECT_TRUE(database::query_int64(connection, "SELECT count(*) FROM sqlite_master"));
    const Json id = (*wiki)["id"];
    auto imported = call(router, "import_documents",
                         Json{{"wikiId", id}, {"paths", Json::array({(dir_ / "documenti").string()})}});
    EXPECT_TRUE(imported.has_value()) << imported.error();
    const Json turns = Json::parse(
        R"([{"id":"t1","question":"Quando scade il canone?","answer":{"answer":"Il 31 marzo [Fonte 1]","citations":[],"insufficientSources":false},"error":null,"createdAt":"2025-01-01T00:00:00.000Z"}])");
    auto synced = call(router, "sync_chat_history", Json{{"wikiId", id}, {"turns", turns}});
    EXPECT_TRUE(synced.has_value()) << synced.error();
    return root;
  }
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Umasks, Privacy, ::testing::Values(mode_t{0022}, mode_t{0000}),
                         [](const auto& info) { char name[16];
                           std::snprintf(name, sizeof name, "umask%04o", static_cast<unsigned>(info.param));
                           return std::string(name); });

TEST_P(Privacy, EverythingAWikiAndAnImportMakeIsThePersonsAlone) {
  ScopedUmask mask(GetParam());
  std::vector<database::Connection> held;
  // The data folder's parents are missing too, as on a first start in a fresh home.
  const auto data_folder = dir_ / "home" / ".local" / "share" / "it.corvia.wikiai";
  const auto root = live_a_wiki(data_folder, held);
  ASSERT_FALSE(root.empty());

  auto data = modes_under(dir_ / "home");
  for (const char* expected : {".local", ".local/share", ".local/share/it.corvia.wikiai",
                               ".local/share/it.corvia.wikiai/registry.sqlite3",
                               ".local/share/it.corvia.wikiai/registry.sqlite3-wal",
                               ".local/share/it.corvia.wikiai/registry.sqlite3-shm"}) {
    EXPECT_TRUE(data.contains(expected)) << expected;
  }
  auto wiki = modes_under(root);
  for (const char* expected : {"sources", "entities", "concepts", "synthesis", "index.md", "wiki.sqlite3",
                               "wiki.sqlite3-wal", "wiki.sqlite3-shm", "sources/source-1.md", "sources/source-2.md",
                               "chat-history.md"}) {
    EXPECT_TRUE(wiki.contains(expected)) << expected;
  }
  for (const auto* made : {&data, &wiki}) {
    for (const auto& [path, mode] : *made) {
      const auto base = made == &data ? dir_ / "home" : root;
      const mode_t wanted = std::filesystem::is_directory(base / path) ? 0700 : 0600;
      EXPECT_EQ(mode, wanted) << path << " has mode 0" << std::oct << mode;
      EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
  }
  EXPECT_EQ(mode_of(root), 0700);
  // The folder the person chose to keep wikis in is theirs, as they made it.
  EXPECT_EQ(mode_of(dir_ / "archivio"), 0755);
}

TEST_P(Privacy, APersonsExistingFoldersKeepTheirModesAndGainOnlyPrivateFiles) {
  // A folder of the person's that carries the wiki's name, with a file of theirs in it, and
  // a data folder left open by an earlier version of the application.
  std::filesystem::create_directories(dir_ / "archivio" / "casa");
  std::filesystem::permissions(dir_ / "archivio" / "casa", std::filesystem::perms(0755));
  write_file(dir_ / "archivio" / "casa" / "lettera.txt", "mia");
  std::filesystem::permissions(dir_ / "archivio" / "casa" / "lettera.txt", std::filesystem::perms(0644));
  const auto data_folder = dir_ / "home" / "dati";
  std::filesystem::create_directories(data_folder);
  std::filesystem::permissions(data_folder, std::filesystem::perms(0755));
  ScopedUmask mask(GetParam());
  std::vector<database::Connection> held;
  const auto root = live_a_wiki(data_folder, held);
  ASSERT_EQ(root, dir_ / "archivio" / "casa");

  EXPECT_EQ(mode_of(root), 0755);
  EXPECT_EQ(mode_of(root / "lettera.txt"), 0644);
  EXPECT_EQ(mode_of(data_folder), 0700);  // the application's own folder is closed
  std::set<std::string> seen;
  for (const auto& [path, mode] : modes_under(root)) {
    if (path == "lettera.txt") continue;
    seen.insert(path);
    EXPECT_EQ(mode, std::filesystem::is_directory(root / path) ? 0700 : 0600) << path;
  }
  EXPECT_TRUE(seen.contains("sources/source-2.md"));
  EXPECT_TRUE(seen.contains("wiki.sqlite3-wal"));
}

}  // namespace
}  // namespace corvia::app
