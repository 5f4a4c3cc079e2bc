#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "app/commands.hpp"
#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

using testing::TempDir;

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  Json events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  Json events_ = Json::array();
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_up(dir_ / "dati");
    ASSERT_TRUE(started.has_value()) << started.error();
    state_ = *started;
    router_.emplace(state_, events_, runtime_);
    std::filesystem::create_directories(dir_ / "archivio");
  }
  // Calls a command, waits for its single reply and reads its JSON text.
  std::expected<Json, std::string> call(std::string_view name, const Json& arguments) {
    std::promise<CommandResult> promise;
    int replies = 0;
    const bool known = router_->dispatch(name, arguments, [&](CommandResult r) {
      ++replies;
      promise.set_value(std::move(r));
    });
    if (!known) return std::unexpected(unknown_command_message(name));
    auto result = promise.get_future().get();
    EXPECT_EQ(replies, 1);
    if (!result) return std::unexpected(result.error());
    return result->parse();
  }
  std::int64_t make_wiki(const std::string& name) {
    auto r = call("create_wiki", Json{{"name", name}, {"language", "Italiano"}, {"rootPath", (dir_ / "archivio").string()}});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.has_value() ? (*r)["id"].get<std::int64_t>() : -1;
  }
  TempDir dir_;
  AppState state_;
  RecordingEvents events_;
  Runtime runtime_{2, 1};
  std::optional<CommandRouter> router_;
};

TEST_F(CommandsTest, TableNamesEveryWiredCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_EQ(names.size(), 13u);
  for (const char* n : {"system_info", "lm_status", "list_models", "create_wiki", "latest_wiki", "list_wikis",
                        "chat_history", "sync_chat_history", "clear_chat_history", "import_documents", "ask_wiki",
                        "open_source", "cancel_import"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  const std::set<std::string_view> inline_commands = {"latest_wiki", "list_wikis", "chat_history",
                                                      "sync_chat_history", "clear_chat_history", "cancel_import"};
  for (const auto& c : command_table()) {
    EXPECT_EQ(c.executor == Executor::CommandThread, inline_commands.contains(c.name)) << c.name;
  }
}

TEST_F(CommandsTest, ArgumentErrorsNameKeyAndCommandBeforeAnyWork) {
  const auto id = make_wiki("Alfa");
  ASSERT_TRUE(database::persist_chat_turn(dir_ / "archivio" / "alfa", "t1", "q", database::ChatAnswer{"a", {}, false},
                                          "2025-01-01"));
  struct Case {
    const char* command;
    Json arguments;
    const char* key;
  };
  const std::string turn = R"({"id":"x","question":"q","answer":null,"error":null,"createdAt":"c"})";
  const Case cases[] = {
      {"chat_history", Json::parse(R"({"wikiId":"1"})"), "wikiId"},
      {"chat_history", Json::parse(R"({"wikiId":1.0})"), "wikiId"},
      {"chat_history", Json::parse(R"({"wikiId":1e0})"), "wikiId"},
      {"chat_history", Json::parse(R"({"wikiId":9223372036854775808})"), "wikiId"},
      {"chat_history", Json::parse(R"({"wikiId":-9223372036854775809})"), "wikiId"},
      {"chat_history", Json::parse(R"({"wikiId":null})"), "wikiId"},
      {"chat_history", Json::parse(R"({})"), "wikiId"},
      {"clear_chat_history", Json::parse(R"({"wikiId":true})"), "wikiId"},
      {"sync_chat_history", Json::parse(R"({"wikiId":1,"turns":[)" + turn + R"(,{"id":"y"}]})"), "turns"},
      {"sync_chat_history", Json::parse(R"({"wikiId":1,"turns":{}})"), "turns"},
      {"sync_chat_history", Json::parse(R"({"turns":[]})"), "wikiId"},
      {"create_wiki", Json::parse(R"({"name":"Beta","language":null,"rootPath":"/tmp"})"), "language"},
      {"create_wiki", Json::parse(R"({"name":"Beta","language":"it"})"), "rootPath"},
      {"open_source", Json::parse(R"({"path":["/etc/hosts"]})"), "path"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.arguments);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.arguments.dump();
    EXPECT_NE(r.error().find(std::string("`") + c.key + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(std::string("`") + c.command + "`"), std::string::npos) << r.error();
  }
  // Nothing ran: the stored turn is still there and no wiki named Beta exists.
  auto history = call("chat_history", Json{{"wikiId", id}});
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1u);
  EXPECT_EQ(call("list_wikis", Json::object())->size(), 1u);
}

TEST_F(CommandsTest, ExtraKeysAreIgnoredAndIntegerLimitsAccepted) {
  auto r = call("chat_history", Json::parse(R"({"wikiId":9223372036854775807,"altro":1})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Wiki non trovata");
  r = call("chat_history", Json::parse(R"({"wikiId":-9223372036854775808})"));
  EXPECT_EQ(r.error(), "Wiki non trovata");
}

TEST_F(CommandsTest, NamesAreMatchedExactly) {
  for (const char* name : {"List_wikis", "LIST_WIKIS", "list_wikis ", "listWikis", ""}) {
    bool replied = false;
    EXPECT_FALSE(router_->dispatch(name, Json::object(), [&](CommandResult) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
}

TEST_F(CommandsTest, EmptyRegistryRepliesNullAndEmptyList) {
  auto latest = call("latest_wiki", Json::object());
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(latest->is_null());
  auto list = call("list_wikis", Json::object());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->dump(), "[]");
}

TEST_F(CommandsTest, WikiAndHistoryRoundTripThroughTheTable) {
  const auto id = make_wiki("Alfa");
  auto created_again =
      call("create_wiki", Json{{"name", " Alfa "}, {"language", "English"}, {"rootPath", (dir_ / "archivio").string()}});
  ASSERT_TRUE(created_again.has_value());
  EXPECT_EQ((*created_again)["id"], id);
  const Json turns = Json::parse(
      R"([{"id":"t1","question":"Chi?","answer":{"answer":"Lui [Fonte 1]","citations":[{"documentName":"a.pdf","documentPath":"/a.pdf","page":2,"section":null,"excerpt":"x","wikiPath":null}],"insufficientSources":false},"error":null,"createdAt":"2025-01-01T00:00:00.000Z"},
           {"id":"t2","question":"In corso","answer":null,"error":"fallita","createdAt":"2025-01-02T00:00:00.000Z"}])");
  auto synced = call("sync_chat_history", Json{{"wikiId", id}, {"turns", turns}});
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_TRUE(synced->is_null());
  auto history = call("chat_history", Json{{"wikiId", id}});
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].dump(), turns[0].dump());
  auto cleared = call("clear_chat_history", Json{{"wikiId", id}});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->is_null());
  EXPECT_EQ(call("chat_history", Json{{"wikiId", id}})->size(), 0u);
  EXPECT_EQ(call("chat_history", Json{{"wikiId", id + 1}}).error(), "Wiki non trovata");
}

TEST_F(CommandsTest, SystemInfoHasEveryKeyInOrder) {
  auto info = call("system_info", Json::object());
  ASSERT_TRUE(info.has_value());
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "osVersion", "architecture", "totalMemoryBytes",
                                            "availableDiskBytes", "chip"}));
  EXPECT_GT((*info)["totalMemoryBytes"].get<std::uint64_t>(), 0u);
}

TEST_F(CommandsTest, OpenSourceRefusesBadPathsThroughTheTable) {
  for (const std::string path : {std::string("relativo.pdf"), dir_.path().string(), (dir_ / "manca.pdf").string()}) {
    auto r = call("open_source", Json{{"path", path}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "La fonte non esiste o non \xC3\xA8 un file valido");
  }
}

TEST(StartUp, CreatesDataFolderWithParentsAndKeepsExistingRows) {
  TempDir dir;
  const auto folder = dir / "a" / "b" / "it.corvia.wikiai";
  auto state = start_up(folder);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->registry_path, folder / "registry.sqlite3");
  EXPECT_TRUE(database::list_wikis(state->registry_path)->empty());
  std::filesystem::create_directories(dir / "archivio");
  ASSERT_TRUE(database::create_wiki(state->registry_path, "Alfa", "it", dir / "archivio"));
  ASSERT_TRUE(start_up(folder).has_value());
  EXPECT_EQ(database::list_wikis(state->registry_path)->size(), 1u);
}

TEST(StartUp, FileWhereDataFolderShouldBeFailsAndStaysUntouched) {
  TempDir dir;
  testing::write_file(dir / "it.corvia.wikiai", "un file");
  auto state = start_up(dir / "it.corvia.wikiai");
  ASSERT_FALSE(state.has_value());
  EXPECT_FALSE(state.error().empty());
  EXPECT_EQ(testing::read_file(dir / "it.corvia.wikiai"), "un file");
}

TEST(StartUp, DataFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/srv/dati", 1);
  EXPECT_EQ(application_data_folder().value(), std::filesystem::path("/srv/dati/it.corvia.wikiai"));
  ::setenv("XDG_DATA_HOME", "relativo", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/prova", 1);
  EXPECT_EQ(application_data_folder().value(), std::filesystem::path("/home/prova/.local/share/it.corvia.wikiai"));
  if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace corvia::app

#include "lm-standin/standin.hpp"

namespace corvia::app {
namespace {

TEST_F(CommandsTest, LmCommandsTreatMissingAndNullTokenAlike) {
  lm_standin::Script script;
  script.token = "segreto";
  lm_standin::Server server(script);
  ASSERT_TRUE(server.start().has_value());
  for (const Json& args : {Json{{"endpoint", server.endpoint()}}, Json{{"endpoint", server.endpoint()}, {"token", nullptr}}}) {
    auto status = call("lm_status", args);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["serverReachable"], false);
    EXPECT_EQ((*status)["message"], "Server attivo, token API richiesto o non valido");
    EXPECT_EQ(call("list_models", args).error(), "LM Studio non risponde: HTTP 401 Unauthorized");
  }
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Authorization").has_value());
  auto with_token = call("list_models", Json{{"endpoint", server.endpoint()}, {"token", " segreto "}});
  ASSERT_TRUE(with_token.has_value()) << with_token.error();
  EXPECT_FALSE(with_token->empty());
  EXPECT_EQ(call("lm_status", Json{{"endpoint", "http://10.0.0.1:1234"}}).error(),
            "l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost");
  EXPECT_NE(call("lm_status", Json{{"endpoint", 1234}}).error().find("`endpoint`"), std::string::npos);
}

}  // namespace
}  // namespace corvia::app
