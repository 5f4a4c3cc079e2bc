// "cancel_answer" through the command table, against the stand-in LM Studio over real HTTP on
// 127.0.0.1: the running question's request is abandoned, ask_wiki fails with «Risposta
// interrotta.» and nothing is stored for the turn; an answer already being stored is not stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "database/sqlite.hpp"
#include "lm-standin/standin.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

namespace fs = std::filesystem;

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    if (event == "chat-progress") stages_.push_back(payload.get<std::string>());
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    return stages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> stages_;
};

class CancelAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = start_up(dir_ / "dati");
    ASSERT_TRUE(state.has_value()) << state.error();
    router_.emplace(*state, events_, runtime_);
    fs::create_directories(dir_ / "archivio");
    dir_.write("documenti/contratto.md",
               "# Contratto\n\nIl canone di affitto mensile \xC3\xA8 di 500 euro, da versare entro il giorno 5.\n");
    const Json created =
        call("create_wiki", Json{{"name", "Alfa"}, {"language", "Italiano"}, {"rootPath", (dir_ / "archivio").string()}})
            .value();
    id_ = created["id"].get<std::int64_t>();
    ASSERT_TRUE(call("import_documents", Json{{"wikiId", id_}, {"paths", {(dir_ / "documenti").string()}}}));
    ASSERT_TRUE(server_.start().has_value());
  }
  void TearDown() override { server_.stop(); }

  std::expected<Json, std::string> call(std::string_view name, const Json& arguments) {
    std::promise<CommandResult> promise;
    EXPECT_TRUE(router_->dispatch(name, arguments, [&](CommandResult r) { promise.set_value(std::move(r)); }));
    auto result = promise.get_future().get();
    if (!result) return std::unexpected(result.error());
    return result->parse();
  }
  Json question(const std::string& turn_id) const {
    return Json{{"wikiId", id_},
                {"question", "Quanto costa il canone di affitto?"},
                {"model", "qwen/qwen3-4b"},
                {"endpoint", server_.endpoint()},
                {"token", nullptr},
                {"history", Json::array()},
                {"turnId", turn_id},
                {"createdAt", "2025-01-01T00:00:00.000Z"}};
  }
  // Dispatches ask_wiki; the reply lands in the returned future.
  std::future<CommandResult> ask(const std::string& turn_id) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(router_->dispatch("ask_wiki", question(turn_id), [promise](CommandResult r) { promise->set_value(std::move(r)); }));
    return future;
  }
  bool chat_requests(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      std::size_t seen = 0;
      for (const auto& request : server_.requests()) seen += request.path == "/api/v1/chat";
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> stored_turn_ids() {
    std::vector<std::string> ids;
    const Json turns = call("chat_history", Json{{"wikiId", id_}}).value();
    for (const auto& turn : turns) ids.push_back(turn["id"].get<std::string>());
    return ids;
  }
  fs::path transcript() const { return dir_ / "archivio" / "alfa" / "chat-history.md"; }

  testing::TempDir dir_;
  RecordingEvents events_;
  Runtime runtime_{2, 1};
  std::optional<CommandRouter> router_;
  lm_standin::Server server_;
  std::int64_t id_ = 0;
};

// The model takes its time (ten minutes, more than the request's own time-out): the stop
// reaches the request on the wire, the question fails with the fixed text at once, and the
// turn is nowhere, neither in the database nor in chat-history.md.
TEST_F(CancelAnswer, StopsTheRequestMidAnswerAndStoresNothing) {
  lm_standin::Script slow;
  slow.chat_delay = std::chrono::minutes(10);
  server_.set_script(slow);
  EXPECT_EQ(call("cancel_answer", Json{{"turnId", "t-stop"}}), false);  // nothing runs yet

  auto reply = ask("t-stop");
  ASSERT_TRUE(chat_requests(1)) << "the question never reached the stand-in";
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(call("cancel_answer", Json{{"turnId", "t-other"}}), false);  // another turn's id stops nothing
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cancel_answer", Json{{"turnId", "t-stop"}}), true);
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    server_.stop();  // ends the stand-in's wait, so that the test fails instead of hanging
    FAIL() << "the answer did not stop";
  }
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("stop_to_reply_us", static_cast<int>(waited.count()));  // reported, never asserted
  const auto result = reply.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Risposta interrotta.");
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"searching", "generating"}));

  EXPECT_EQ(call("cancel_answer", Json{{"turnId", "t-stop"}}), false);  // it is over
  EXPECT_TRUE(stored_turn_ids().empty());
  EXPECT_TRUE(!fs::exists(transcript()) ||
              testing::read_file(transcript()).find("canone di affitto") == std::string::npos);

  // The next question of the same conversation is answered and stored as usual.
  server_.set_script(lm_standin::Script());
  auto next = ask("t-next").get();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(stored_turn_ids(), std::vector<std::string>{"t-next"});
  EXPECT_NE(testing::read_file(transcript()).find("canone di affitto"), std::string::npos);
  EXPECT_EQ(call("cancel_answer", Json{{"turnId", "t-next"}}), false);
}

// An answer that arrived while its wiki's lane was busy waits there to be stored: a stop in
// that moment still wins, and the turn is not stored once the lane frees up.
TEST_F(CancelAnswer, StopWhileTheTurnWaitsForItsLaneStoresNothing) {
  std::promise<void> answered;
  std::once_flag once;
  server_.on_answer([&](const std::string&, const std::string& path, int) {
    if (path == "/api/v1/chat") std::call_once(once, [&] { answered.set_value(); });
  });
  auto lock = database::Connection::open(dir_ / "archivio" / "alfa" / "wiki.sqlite3");
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));  // the lane's next write waits for it
  const Json earlier = Json::parse(
      R"([{"id":"t-earlier","question":"Prima","answer":{"answer":"Gi\u00e0 detto","citations":[],"insufficientSources":false},"error":null,"createdAt":"2024-12-31T00:00:00.000Z"}])");
  std::promise<CommandResult> synced;
  ASSERT_TRUE(router_->dispatch("sync_chat_history", Json{{"wikiId", id_}, {"turns", earlier}},
                                [&](CommandResult r) { synced.set_value(std::move(r)); }));
  auto reply = ask("t-late");
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer is read and waits on the lane
  EXPECT_EQ(call("cancel_answer", Json{{"turnId", "t-late"}}), true);
  ASSERT_TRUE(lock->exec("ROLLBACK"));

  auto sync_result = synced.get_future().get();
  EXPECT_TRUE(sync_result.has_value()) << sync_result.error();
  const auto result = reply.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Risposta interrotta.");
  EXPECT_EQ(stored_turn_ids(), std::vector<std::string>{"t-earlier"});
}

}  // namespace
}  // namespace corvia::app
