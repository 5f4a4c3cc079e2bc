/*
 * Runs the CommandRouter end to end through its command table, over a real data folder made by
 * start_up and wikis created in a temporary archive folder. The CommandsTest fixture builds an
 * AppState, a RecordingEvents sink and a Runtime, and its call helper dispatches one command,
 * waits for its single reply and parses the JSON text. The tests cover the table itself, argument
 * refusal before any work, the order and threads of chat writes on each wiki's lane, ranking and
 * paging checks, the document list, sync and watch events, and how start_up and
 * application_data_folder pick the data folder. A second block adds the tests that need the
 * lm_standin server over HTTP.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "database/answer.hpp"
#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

using testing::TempDir;

// Stores each event as an {"event", "payload"} object in arrival order; the mutex is needed
// because commands emit from worker threads while the test reads on its own.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  // Returns a copy made under the lock, so a test can scan it while later events keep arriving.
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
    // The reply callback may run on another thread; the promise carries its result back, and the
    // wait below blocks until then.
    std::promise<CommandResult> promise;
    // Counts callback calls, so a command that answers twice, or not exactly once, fails the test.
    int replies = 0;
    const bool known = router_->dispatch(name, arguments, [&](CommandResult r) {
      ++replies;
      promise.set_value(std::move(r));
    });
    // An unknown name gets no reply at all, so waiting on the future would hang; the same message
    // a caller would get is built here instead.
    if (!known) return std::unexpected(unknown_command_message(name));
    auto result = promise.get_future().get();
    EXPECT_EQ(replies, 1);
    if (!result) return std::unexpected(result.error());
    return result->parse();
  }
  // Creates a wiki in the shared archive folder and returns its id; on failure it records the
  // error and returns -1, an id no wiki has, so the test goes on.
  std::int64_t make_wiki(const std::string& name) {
    auto r = call("create_wiki", Json{{"name", name}, {"language", "Italiano"}, {"rootPath", (dir_ / "archivio").string()}});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.has_value() ? (*r)["id"].get<std::int64_t>() : -1;
  }
  TempDir dir_;
  // Kept so that tests can reach registry_path after start_up.
  AppState state_;
  RecordingEvents events_;
  Runtime runtime_{2, 1};
  // Optional because the router needs state_, which exists only after SetUp has run start_up.
  std::optional<CommandRouter> router_;
};

TEST_F(CommandsTest, TableNamesEveryWiredCommandOnce) {
  std::set<std::string_view> names;
  // insert returns false for a name already present, so a duplicate row in the table fails with
  // its name.
  for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_EQ(names.size(), 31u);
  for (const char* n : {"system_info", "lm_status", "list_models", "create_wiki", "latest_wiki", "list_wikis",
                        "chat_history", "sync_chat_history", "clear_chat_history", "import_documents", "ask_wiki",
                        "open_source", "cancel_import", "search_passages", "list_documents", "show_in_folder",
                        "preview_passage", "preview_citation", "preview_page", "read_note", "wiki_index",
                        "remove_document", "reread_document", "rename_wiki", "delete_wiki", "load_settings",
                        "save_settings", "cancel_answer", "save_chat_transcript", "sync_wiki", "watch_wiki"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  // A command in neither set must run on neither the command thread nor a wiki lane, so each
  // command's executor is pinned by these two sets.
  const std::set<std::string_view> inline_commands = {"latest_wiki", "list_wikis", "cancel_import", "cancel_answer",
                                                      "watch_wiki"};
  const std::set<std::string_view> lane_commands = {"chat_history", "sync_chat_history", "clear_chat_history",
                                                    "remove_document", "rename_wiki", "delete_wiki"};
  for (const auto& c : command_table()) {
    EXPECT_EQ(c.executor == Executor::CommandThread, inline_commands.contains(c.name)) << c.name;
    EXPECT_EQ(c.executor == Executor::WikiLane, lane_commands.contains(c.name)) << c.name;
    if (c.executor == Executor::WikiLane) {
      // The lane is chosen by the wiki: the command must take one.
      EXPECT_TRUE(std::ranges::any_of(c.args, [](const ArgSpec& a) { return a.key == "wikiId" && a.type == ArgType::Integer; }))
          << c.name;
    }
  }
}

// Each case holds a command, arguments wrong in one key, and that key; the error must name both
// key and command between backticks.
TEST_F(CommandsTest, ArgumentErrorsNameKeyAndCommandBeforeAnyWork) {
  const auto id = make_wiki("Alfa");
  ASSERT_TRUE(database::persist_chat_turn(dir_ / "archivio" / "alfa", "t1", "q", database::ChatAnswer{"a", {}, false},
                                          "2025-01-01"));
  struct Case {
    const char* command;
    Json arguments;
    const char* key;
  };
  // A complete, valid turn, so the sync case below fails only on its second, incomplete turn
  // {"id":"y"}.
  const std::string turn = R"({"id":"x","question":"q","answer":null,"error":null,"createdAt":"c"})";
  // The cases include numbers that look integral but are not JSON integers (1.0, 1e0), one past
  // each end of the 64-bit range, null and absent keys, and wrong types for strings, booleans and
  // arrays.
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
      {"show_in_folder", Json::parse(R"({"path":7})"), "path"},
      {"preview_page", Json::parse(R"({"wikiId":1,"documentId":1,"page":1,"chunkId":"3"})"), "chunkId"},
      {"preview_page", Json::parse(R"({"wikiId":1,"documentId":1,"page":1,"chunkId":1.5})"), "chunkId"},
      {"preview_page", Json::parse(R"({"wikiId":1,"documentId":1,"page":1,"chunkId":9223372036854775808})"),
       "chunkId"},
      {"preview_page", Json::parse(R"({"wikiId":1,"documentId":1,"chunkId":null})"), "page"},
      {"preview_citation", Json::parse(R"({"wikiId":1,"documentPath":"/a.pdf","page":"2","excerpt":"x"})"), "page"},
      {"preview_citation", Json::parse(R"({"wikiId":1,"documentPath":"/a.pdf","page":2})"), "excerpt"},
      {"delete_wiki", Json::parse(R"({"wikiId":1,"files":"true"})"), "files"},
      {"delete_wiki", Json::parse(R"({"wikiId":1,"files":1})"), "files"},
      {"delete_wiki", Json::parse(R"({"wikiId":1,"files":null})"), "files"},
      {"delete_wiki", Json::parse(R"({"wikiId":1})"), "files"},
      {"remove_document", Json::parse(R"({"wikiId":1,"documentId":"2"})"), "documentId"},
      {"reread_document", Json::parse(R"({"wikiId":1})"), "documentId"},
      {"rename_wiki", Json::parse(R"({"wikiId":1,"name":null})"), "name"},
      {"save_settings", Json::parse(R"({"endpoint":null,"model":null,"token":null})"), "endpoint"},
      {"save_settings", Json::parse(R"({"endpoint":"http://127.0.0.1:1234","model":3,"token":null})"), "model"},
      {"cancel_answer", Json::parse(R"({"turnId":7})"), "turnId"},
      {"save_chat_transcript", Json::parse(R"({})"), "wikiId"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.arguments);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.arguments.dump();
    EXPECT_NE(r.error().find(std::string("`") + c.key + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(std::string("`") + c.command + "`"), std::string::npos) << r.error();
  }
  // Nothing ran: the stored turn is still there, no wiki named Beta exists and the wiki that a
  // badly typed delete_wiki named is still in the library.
  auto history = call("chat_history", Json{{"wikiId", id}});
  // The turn stored before the loop is still the only one, so no refused chat command cleared or
  // replaced it.
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1u);
  EXPECT_EQ(call("list_wikis", Json::object())->size(), 1u);
  // No settings.json beside the registry, so neither refused save_settings call wrote anything.
  EXPECT_FALSE(std::filesystem::exists(state_.registry_path.parent_path() / "settings.json"));
}

// An unknown key such as "altro" is no reason to refuse, and the two ends of the 64-bit range pass
// the argument check and fail only at the lookup, with "Wiki non trovata".
TEST_F(CommandsTest, ExtraKeysAreIgnoredAndIntegerLimitsAccepted) {
  auto r = call("chat_history", Json::parse(R"({"wikiId":9223372036854775807,"altro":1})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Wiki non trovata");
  r = call("chat_history", Json::parse(R"({"wikiId":-9223372036854775808})"));
  EXPECT_EQ(r.error(), "Wiki non trovata");
}

// Each preview command passes the argument check and fails in the wiki layer with its own message,
// which shows the table sends it to the named wiki.
TEST_F(CommandsTest, PreviewCommandsReachTheWikiThroughTheTable) {
  const auto id = make_wiki("Alfa");
  auto index = call("wiki_index", Json{{"wikiId", id}});
  ASSERT_TRUE(index.has_value()) << index.error();
  // wiki_index replies with the index.md file exactly as it is on disk.
  EXPECT_EQ((*index)["markdown"], testing::read_file(dir_ / "archivio" / "alfa" / "index.md"));
  // A null or absent chunkId is no passage: the call gets as far as the document.
  for (const Json& args : {Json{{"wikiId", id}, {"documentId", 5}, {"page", 1}, {"chunkId", nullptr}},
                           Json{{"wikiId", id}, {"documentId", 5}, {"page", 1}}}) {
    auto page = call("preview_page", args);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), "documento non trovato nella wiki") << args.dump();
  }
  // A new, empty wiki holds no passage, so chunkId 1 is not found.
  EXPECT_EQ(call("preview_passage", Json{{"wikiId", id}, {"chunkId", 1}}).error(), "passaggio non trovato nella wiki");
  EXPECT_EQ(call("preview_citation", Json{{"wikiId", id}, {"documentPath", "/a.pdf"}, {"page", nullptr}, {"excerpt", ""}})
                .error(),
            "documento non trovato nella wiki");
  // id + 1 names no wiki, so the lookup fails before any document is sought.
  EXPECT_EQ(call("read_note", Json{{"wikiId", id + 1}, {"documentId", 1}}).error(), "Wiki non trovata");
}

TEST_F(CommandsTest, NamesAreMatchedExactly) {
  // Names are compared byte for byte: a change of case, a trailing space, camelCase and the empty
  // name are all unknown.
  for (const char* name : {"List_wikis", "LIST_WIKIS", "list_wikis ", "listWikis", ""}) {
    bool replied = false;
    // An unknown name makes dispatch return false and the reply callback never runs.
    EXPECT_FALSE(router_->dispatch(name, Json::object(), [&](CommandResult) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
}

// With no wiki registered, latest_wiki replies JSON null and list_wikis an empty array.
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
  // The name differs from the first only by surrounding spaces, and the language differs too; the
  // test expects the first wiki's id back, not a second wiki.
  auto created_again =
      call("create_wiki", Json{{"name", " Alfa "}, {"language", "English"}, {"rootPath", (dir_ / "archivio").string()}});
  ASSERT_TRUE(created_again.has_value());
  EXPECT_EQ((*created_again)["id"], id);
  // t1 has an answer with one citation, t2 only an error; chat_history returns just t1, as the
  // same JSON text, so a turn with an error and no answer is not stored.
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
  // A wiki id with no wiki fails with "Wiki non trovata", not an empty history.
  EXPECT_EQ(call("chat_history", Json{{"wikiId", id + 1}}).error(), "Wiki non trovata");
}

// A reply kept for a test that looks at it later: which thread gave it, and what.
struct HeldReply {
  // The future is taken at construction, before any reply can arrive; the pair also records the
  // thread that ran the callback.
  std::promise<std::pair<std::thread::id, CommandResult>> promise;
  std::future<std::pair<std::thread::id, CommandResult>> future = promise.get_future();
  // The callback captures this, so a HeldReply must outlive each dispatch it was given to.
  Reply reply() {
    return [this](CommandResult r) { promise.set_value({std::this_thread::get_id(), std::move(r)}); };
  }
  // A zero-second wait checks readiness without blocking.
  bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Builds a complete answered turn whose question and answer contain the id, so a transcript search
// for "Domanda t59" finds that turn.
Json one_turn(const std::string& id, const std::string& created_at) {
  return Json{{"id", id},
              {"question", "Domanda " + id},
              {"answer", Json{{"answer", "Risposta " + id}, {"citations", Json::array()}, {"insufficientSources", false}}},
              {"error", nullptr},
              {"createdAt", created_at}};
}

// The page's chat writes used to run on the window's thread, which then waited out SQLite's
// busy time-out (5 s) whenever an import held the wiki's write lock. Here the lock is held
// by another connection: dispatching returns at once without a reply, another wiki is
// served meanwhile, and once the lock goes the writes land, in order, on another thread.
TEST_F(CommandsTest, ChatWritesNeitherRunOnNorHoldUpTheDispatchingThread) {
  const auto alfa = make_wiki("Alfa");
  const auto beta = make_wiki("Beta");
  auto lock = database::Connection::open(dir_ / "archivio" / "alfa" / "wiki.sqlite3");
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));  // what an import's transaction holds

  // One held reply for each of Alfa's three writes and one for Beta's, so each can be checked on
  // its own later.
  HeldReply synced, cleared, synced_again, other_wiki;
  ASSERT_TRUE(router_->dispatch("sync_chat_history",
                                Json{{"wikiId", alfa}, {"turns", Json::array({one_turn("a1", "2025-01-01")})}},
                                synced.reply()));
  ASSERT_TRUE(router_->dispatch("clear_chat_history", Json{{"wikiId", alfa}}, cleared.reply()));
  ASSERT_TRUE(router_->dispatch("sync_chat_history",
                                Json{{"wikiId", alfa}, {"turns", Json::array({one_turn("a2", "2025-01-02")})}},
                                synced_again.reply()));
  EXPECT_FALSE(synced.ready());  // nothing was written on this thread, nor answered from it
  ASSERT_TRUE(router_->dispatch("sync_chat_history",
                                Json{{"wikiId", beta}, {"turns", Json::array({one_turn("b1", "2025-01-01")})}},
                                other_wiki.reply()));
  // Beta's sync finishes while Alfa's lock is still held, so a busy wiki's lane does not hold up
  // another wiki's; 60 s only bounds the wait.
  ASSERT_EQ(other_wiki.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [beta_thread, beta_result] = other_wiki.future.get();
  EXPECT_TRUE(beta_result.has_value()) << beta_result.error();
  EXPECT_FALSE(synced.ready());  // Alfa's writes still wait for the lock, on their own lane

  // Rolling back frees the write lock, and the three queued Alfa writes can then run and reply.
  ASSERT_TRUE(lock->exec("ROLLBACK"));
  for (HeldReply* held : {&synced, &cleared, &synced_again}) {
    ASSERT_EQ(held->future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [thread, result] = held->future.get();
    EXPECT_TRUE(result.has_value()) << result.error();
    // Each reply came from a thread other than the test's, so none of the writes ran on the
    // dispatching thread.
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  EXPECT_NE(beta_thread, std::this_thread::get_id());
  // The clear came between the two syncs.
  auto history = call("chat_history", Json{{"wikiId", alfa}});
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 1u);
  // Only a2 remains, which holds only if the sync of a1, the clear and the sync of a2 ran in the
  // order they were dispatched.
  EXPECT_EQ((*history)[0]["id"], "a2");
}

// Many quick writes from the page, as a conversation that is cleared now and then: each
// lands after the one sent before it, so the stored turns and the transcript are those of
// the last writes, and the replies come back in the order sent.
TEST_F(CommandsTest, QuickChatWritesLandInTheOrderSent) {
  const auto id = make_wiki("Alfa");
  // Of the 60 writes, those with i % 7 == 6 (6, 13, 20, 27, 34, 41, 48 and 55) are clears, and
  // every other one syncs the turns gathered since the last clear.
  constexpr int kWrites = 60;
  std::mutex mutex;
  std::vector<int> replied;
  std::vector<std::string> errors;
  std::promise<void> all_done;
  Json turns = Json::array();
  for (int i = 0; i < kWrites; ++i) {
    const bool clear = i % 7 == 6;
    Json args{{"wikiId", id}};
    if (clear) {
      // A clear empties the local list too, so the next sync sends only the turns after the clear,
      // as the page would.
      turns = Json::array();
    } else {
      char created[32];
      // Seconds taken from i keep createdAt distinct and rising; two digits are enough because i
      // stays below 60.
      std::snprintf(created, sizeof created, "2025-01-01T00:00:%02d.000Z", i);
      turns.push_back(one_turn("t" + std::to_string(i), created));
      args["turns"] = turns;
    }
    // i is captured by value, the shared vectors by reference; the mutex guards them because
    // replies arrive from lane threads.
    ASSERT_TRUE(router_->dispatch(clear ? "clear_chat_history" : "sync_chat_history", args, [&, i](CommandResult r) {
      std::lock_guard lock(mutex);
      replied.push_back(i);
      if (!r) errors.push_back(r.error());
      // Set once, by whichever reply brings the count to kWrites.
      if (replied.size() == kWrites) all_done.set_value();
    }));
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // gtest evaluates the text after << only on failure, so errors.front() is read only when there
  // is an error.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<int> sent(kWrites);
  std::iota(sent.begin(), sent.end(), 0);
  // Replies came back as 0, 1, …, 59, the order the writes were sent.
  EXPECT_EQ(replied, sent);
  // The last clear was write 55: the turns synced after it are what remains.
  auto history = call("chat_history", Json{{"wikiId", id}});
  ASSERT_TRUE(history.has_value()) << history.error();
  std::vector<std::string> ids;
  for (const auto& turn : *history) ids.push_back(turn["id"].get<std::string>());
  // Writes 56 to 59 are the syncs after that clear, so their four turns are all that is stored.
  EXPECT_EQ(ids, (std::vector<std::string>{"t56", "t57", "t58", "t59"}));
  const auto transcript = testing::read_file(dir_ / "archivio" / "alfa" / "chat-history.md");
  EXPECT_NE(transcript.find("Domanda t59"), std::string::npos);
  // t54 was synced before the clear, so the transcript follows the stored turns and keeps none
  // from before a clear.
  EXPECT_EQ(transcript.find("Domanda t54"), std::string::npos) << transcript;
}

// The ranking is chosen by name. Absent and null mean the default; a name the core does not
// know is refused like any bad argument, before the search starts and before anything is
// stored, rather than answered with a ranking the caller did not ask for.
TEST_F(CommandsTest, AskWikiTakesTheRankingByNameAndRefusesAnyOther) {
  const auto id = make_wiki("Alfa");
  int asked = 0;
  // Each call takes a new turnId from the counter, so every accepted question is stored as its own
  // turn.
  auto ask = [&](const std::optional<Json>& ranking) {
    Json args{{"wikiId", id},
              {"question", "Quanto costa il canone di affitto?"},
              {"model", "qwen/qwen3-4b"},
              {"endpoint", "http://127.0.0.1:9"},  // never reached: the empty wiki finds no passage
              {"token", nullptr},
              {"history", Json::array()},
              {"turnId", "t" + std::to_string(++asked)},
              {"createdAt", "2025-01-01T00:00:00.000Z"}};
    if (ranking) args["ranking"] = *ranking;
    return call("ask_wiki", args);
  };
  auto stored_turns = [&] { return call("chat_history", Json{{"wikiId", id}})->size(); };

  // Each message is this fixed prefix followed by the rule broken; the name must match exactly,
  // with no change of case or trimming, and a value that is not a string is named by its JSON
  // type.
  const std::string refused = "argomenti non validi per il comando `ask_wiki`: `ranking` ";
  const std::pair<Json, std::string> bad[] = {
      {"classica", refused + "deve essere \"italian\" o \"classic\", ricevuto \"classica\""},
      {"Classic", refused + "deve essere \"italian\" o \"classic\", ricevuto \"Classic\""},
      {"ITALIAN", refused + "deve essere \"italian\" o \"classic\", ricevuto \"ITALIAN\""},
      {" classic", refused + "deve essere \"italian\" o \"classic\", ricevuto \" classic\""},
      {"", refused + "deve essere \"italian\" o \"classic\", ricevuto \"\""},
      {1, refused + "deve essere una stringa o null, ricevuto un intero"},
      {true, refused + "deve essere una stringa o null, ricevuto un booleano"},
      {Json::array({"classic"}), refused + "deve essere una stringa o null, ricevuto un array"},
  };
  for (const auto& [ranking, message] : bad) {
    auto r = ask(ranking);
    ASSERT_FALSE(r.has_value()) << ranking.dump();
    EXPECT_EQ(r.error(), message);
  }
  // No event at all shows that each refusal came before the search emitted anything.
  EXPECT_EQ(events_.events(), Json::array()) << "a refused question must not start searching";
  EXPECT_EQ(stored_turns(), 0u);

  // Absent, null, "italian" and "classic" are all accepted; the empty wiki finds no passage, so
  // each gets kNothingFoundAnswer and is stored, four turns in all.
  const std::optional<Json> good[] = {std::nullopt, Json(nullptr), Json("italian"), Json("classic")};
  for (const auto& ranking : good) {
    auto r = ask(ranking);
    ASSERT_TRUE(r.has_value()) << (ranking ? ranking->dump() : "absent") << ": " << r.error();
    EXPECT_EQ((*r)["answer"], database::kNothingFoundAnswer);
  }
  EXPECT_EQ(stored_turns(), 4u);
  EXPECT_EQ(events_.events().size(), 4u);  // one "searching" each, no "generating"
}

TEST_F(CommandsTest, SystemInfoHasEveryKeyInOrder) {
  auto info = call("system_info", Json::object());
  ASSERT_TRUE(info.has_value());
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so the test relies on Json keeping keys in the order
  // the command wrote them.
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "osVersion", "architecture", "totalMemoryBytes",
                                            "availableDiskBytes", "chip"}));
  EXPECT_GT((*info)["totalMemoryBytes"].get<std::uint64_t>(), 0u);
}

TEST_F(CommandsTest, OpenSourceRefusesBadPathsThroughTheTable) {
  // A relative path, a folder and a file that does not exist all get the same message.
  for (const std::string path : {std::string("relativo.pdf"), dir_.path().string(), (dir_ / "manca.pdf").string()}) {
    auto r = call("open_source", Json{{"path", path}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "La fonte non esiste o non \xC3\xA8 un file valido");
  }
}

// start_up makes the missing parent folders and the registry; a second start_up over the same
// folder keeps the wiki already registered.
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

// A regular file where the data folder should be makes start_up fail with a message and leaves the
// file's content unchanged.
TEST(StartUp, FileWhereDataFolderShouldBeFailsAndStaysUntouched) {
  TempDir dir;
  testing::write_file(dir / "it.corvia.wikiai", "un file");
  auto state = start_up(dir / "it.corvia.wikiai");
  ASSERT_FALSE(state.has_value());
  EXPECT_FALSE(state.error().empty());
  EXPECT_EQ(testing::read_file(dir / "it.corvia.wikiai"), "un file");
}

// application_data_folder uses XDG_DATA_HOME only when it is absolute, otherwise
// HOME/.local/share, and appends it.corvia.wikiai to either.
TEST(StartUp, DataFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // The old value is copied, since the pointer getenv returned need not stay valid after setenv.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/srv/dati", 1);
  EXPECT_EQ(application_data_folder().value(), std::filesystem::path("/srv/dati/it.corvia.wikiai"));
  ::setenv("XDG_DATA_HOME", "relativo", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/prova", 1);
  EXPECT_EQ(application_data_folder().value(), std::filesystem::path("/home/prova/.local/share/it.corvia.wikiai"));
  // Only XDG_DATA_HOME is put back as it was.
  if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace corvia::app

#include "lm-standin/standin.hpp"

namespace corvia::app {
namespace {

// The script makes the lm_standin server require a token. A missing token and a null token behave
// alike: lm_status reports the server as unreachable with the token message, and list_models fails
// with HTTP 401.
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
  // No request carried an Authorization header, so neither form of missing token was sent as an
  // empty header.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Authorization").has_value());
  // The right token with spaces around it is accepted, so the test expects the token to be trimmed
  // before use.
  auto with_token = call("list_models", Json{{"endpoint", server.endpoint()}, {"token", " segreto "}});
  ASSERT_TRUE(with_token.has_value()) << with_token.error();
  EXPECT_FALSE(with_token->empty());
  EXPECT_EQ(call("lm_status", Json{{"endpoint", "http://10.0.0.1:1234"}}).error(),
            "l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost");
  // An endpoint that is not a string is an argument error naming the key.
  EXPECT_NE(call("lm_status", Json{{"endpoint", 1234}}).error().find("`endpoint`"), std::string::npos);
}


// The sync through the table: its report and the import's events; the watch answers at once and
// tells "sync-report" when a change in the folder was synced.
TEST_F(CommandsTest, SyncAndWatchThroughTheTable) {
  const auto id = make_wiki("Alfa");
  const auto docs = dir_ / "documenti";
  std::filesystem::create_directories(docs);
  std::ofstream(docs / "uno.md") << "Il canone di affitto scade a marzo.\n";
  std::ofstream(docs / "due.md") << "La bolletta arriva ogni due mesi.\n";
  ASSERT_TRUE(call("import_documents", Json{{"wikiId", id}, {"paths", Json::array({docs.string()})}}).has_value());
  // After the import, due.md is deleted from disk, so the sync skips uno.md as unchanged and
  // reports due.md as removed.
  std::filesystem::remove(docs / "due.md");
  // Marks where the sync's own events begin in the recorded list.
  const std::size_t events_before = events_.events().size();
  auto synced = call("sync_wiki", Json{{"wikiId", id}});
  ASSERT_TRUE(synced.has_value()) << synced.error();
  // The full dump checks key order as well as every count: nothing imported, one skipped, one
  // removed, no chunks, nothing left unreached and no interruption.
  EXPECT_EQ(synced->dump(),
            R"({"imported":0,"skipped":1,"removed":1,"moved":0,"unreachable":0,"failed":[],"chunks":0,)"
            R"("items":[{"name":"due.md","status":"removed","message":"rimosso"}],"notReached":0,"interrupted":null})");
  const Json events = events_.events();
  ASSERT_GT(events.size(), events_before + 1);
  EXPECT_EQ(events[events_before]["event"], "import-progress");
  EXPECT_EQ(events[events_before]["payload"]["phase"], "scanning");
  // The last progress event counts one file done and one document left in the wiki.
  EXPECT_EQ(events.back()["payload"]["filesDone"], 1);
  EXPECT_EQ(events.back()["payload"]["documentCount"], 1);
  for (const char* command : {"sync_wiki", "watch_wiki"}) {
    auto missing = call(command, Json{{"wikiId", id + 50}});
    ASSERT_FALSE(missing.has_value()) << command;
    EXPECT_EQ(missing.error(), "Wiki non trovata");
  }

  // watch_wiki replies true at once; the syncs it then runs report through the "sync-report"
  // event.
  auto watching = call("watch_wiki", Json{{"wikiId", id}});
  ASSERT_TRUE(watching.has_value()) << watching.error();
  EXPECT_EQ(*watching, true);
  // Written before the watch's first sync or after it, the file is reported once either way.
  std::ofstream(docs / "tre.md") << "La caldaia va revisionata ogni anno.\n";
  Json told;
  // Polls up to 400 times at 50 ms, about twenty seconds, and keeps the last sync-report seen.
  for (int i = 0; i < 400 && told.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& e : events_.events()) {
      if (e["event"] == "sync-report") told = e["payload"];
    }
  }
  ASSERT_FALSE(told.is_null()) << "no sync-report";
  EXPECT_EQ(told["wikiId"], id);
  EXPECT_EQ(told["report"]["imported"], 1);
  EXPECT_EQ(told["report"]["items"][0]["name"], "tre.md");
  // A null wikiId is not refused: watch_wiki still replies true.
  EXPECT_EQ(call("watch_wiki", Json{{"wikiId", nullptr}}).value(), true);
}

// offset must be at least 0 and limit between 1 and 100; each case is tried on an existing wiki
// and on one that does not exist, and both get the paging message.
TEST_F(CommandsTest, SearchPassagesRefusesPagingOutOfRangeBeforeAnyWork) {
  const auto id = make_wiki("Alfa");
  const std::string refused = "argomenti non validi per il comando `search_passages`: ";
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::string message;
  };
  const Case cases[] = {
      {-1, 20, refused + "`offset` deve essere maggiore o uguale a 0, ricevuto -1"},
      {0, 0, refused + "`limit` deve essere tra 1 e 100, ricevuto 0"},
      {0, 101, refused + "`limit` deve essere tra 1 e 100, ricevuto 101"},
      {0, -5, refused + "`limit` deve essere tra 1 e 100, ricevuto -5"},
  };
  for (const auto& c : cases) {
    // An unknown wiki would fail too: the paging is refused first.
    for (const std::int64_t wiki : {id, id + 50}) {
      auto r = call("search_passages", Json{{"wikiId", wiki}, {"query", "canone"}, {"offset", c.offset}, {"limit", c.limit}});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // Both ends of the limit range are accepted; the empty wiki gives no items and hasMore false.
  for (const std::int64_t limit : {1, 100}) {
    auto r = call("search_passages", Json{{"wikiId", id}, {"query", "canone"}, {"offset", 0}, {"limit", limit}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), R"({"items":[],"hasMore":false})");
  }
  auto missing = call("search_passages", Json{{"wikiId", id + 50}, {"query", "canone"}, {"offset", 0}, {"limit", 20}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Wiki non trovata");
}

TEST_F(CommandsTest, SearchAndDocumentListThroughTheTable) {
  const auto id = make_wiki("Alfa");
  const auto docs = dir_ / "documenti";
  std::filesystem::create_directories(docs);
  const std::string note = "# Affitto\n\nIl canone di affitto della Citt\xC3\xA0 scade il primo del mese.\n";
  std::ofstream(docs / "contratto.md") << note;
  std::ofstream(docs / "Verbale.TXT") << "Verbale: il canone resta invariato.\n";
  auto imported = call("import_documents", Json{{"wikiId", id}, {"paths", Json::array({docs.string()})}});
  ASSERT_TRUE(imported.has_value()) << imported.error();

  // limit 1 returns the best match, and hasMore true shows that a second match exists past it.
  auto found = call("search_passages", Json{{"wikiId", id}, {"query", "canone citt"}, {"offset", 0}, {"limit", 1}});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ((*found)["items"].size(), 1u);
  const Json& item = (*found)["items"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"documentId", "documentName", "documentPath", "page", "section", "chunkId",
                                            "snippet", "highlights"}));
  EXPECT_EQ(item["documentName"], "contratto.md");  // it holds both words
  EXPECT_EQ(item["documentPath"], (docs / "contratto.md").string());
  // A markdown note has no pages, so page is null, and section takes its heading.
  EXPECT_TRUE(item["page"].is_null());
  EXPECT_EQ(item["section"], "Affitto");
  // Newlines in the passage are folded into single spaces and the trailing one is dropped.
  EXPECT_EQ(item["snippet"], "# Affitto Il canone di affitto della Citt\xC3\xA0 scade il primo del mese.");
  // Each pair is a start and an end-exclusive offset into the snippet: 13 to 19 spans the six
  // letters of "canone".
  EXPECT_EQ(item["highlights"], Json::parse("[[13,19],[37,42]]"));
  EXPECT_TRUE((*found)["hasMore"].get<bool>());
  auto next = call("search_passages", Json{{"wikiId", id}, {"query", "canone citt"}, {"offset", 1}, {"limit", 5}});
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ((*next)["items"].size(), 1u);
  EXPECT_EQ((*next)["items"][0]["documentName"], "Verbale.TXT");
  EXPECT_FALSE((*next)["hasMore"].get<bool>());

  // A document of pages, stored as an import of a PDF stores it, then one file moved away.
  {
    auto db = database::Connection::open(dir_ / "archivio" / "alfa" / "wiki.sqlite3");
    ASSERT_TRUE(db);
    // Raw rows: document 90 with four chunks on pages 1, 1, 3 and none, and document 91 with no
    // chunks and no import time.
    ASSERT_TRUE(db->exec("INSERT INTO documents(id, name, original_path, hash, kind, imported_at) VALUES"
                         "(90, 'Bilancio.PDF', '/nessuna/cartella/Bilancio.PDF', 'h', 'pdf', '2025-03-01 10:20:30');"
                         "INSERT INTO chunks(document_id, page, content) VALUES (90, 1, 'uno'), (90, 1, 'due'), "
                         "(90, 3, 'tre'), (90, NULL, 'quattro');"
                         "INSERT INTO documents(id, name, original_path, hash, kind) VALUES"
                         "(91, 'vuoto', '/nessuna/vuoto', 'h', 'txt');"));
  }
  // Verbale.TXT is deleted from disk, so its row stays but its status becomes mancante.
  std::filesystem::remove(docs / "Verbale.TXT");
  auto listed = call("list_documents", Json{{"wikiId", id}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const Json& documents = (*listed)["documents"];
  // The two documents from disk and the two inserted rows.
  ASSERT_EQ(documents.size(), 4u);
  // By name (byte order: capitals first), each with its counts and whether the file is there.
  const std::vector<std::tuple<std::string, std::string, Json, std::int64_t, std::string>> expected = {
      {"Bilancio.PDF", "pdf", Json(2), 4, "mancante"},
      {"Verbale.TXT", "txt", Json(nullptr), 1, "mancante"},
      {"contratto.md", "md", Json(nullptr), 1, "presente"},
      {"vuoto", "", Json(nullptr), 0, "mancante"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // pages counts the distinct non-null pages of the chunks (1 and 3 give 2) while passages
    // counts every chunk (4); kind follows the name's extension in lower case, so vuoto, stored as
    // txt, lists with an empty kind.
    const auto& [name, kind, pages, passages, status] = expected[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(documents[i]["name"], name);
    EXPECT_EQ(documents[i]["kind"], kind);
    EXPECT_EQ(documents[i]["pages"], pages);
    EXPECT_EQ(documents[i]["passages"], passages);
    EXPECT_EQ(documents[i]["status"], status);
    // The note path is the wiki folder's sources/source-<id>.md, with the id written as JSON.
    EXPECT_EQ(documents[i]["notePath"],
              (dir_ / "archivio" / "alfa" / "sources" / ("source-" + documents[i]["id"].dump() + ".md")).string());
  }
  // The stored import time comes back as its stored text.
  EXPECT_EQ(documents[0]["importedAt"], "2025-03-01 10:20:30");
  EXPECT_EQ(documents[0]["path"], "/nessuna/cartella/Bilancio.PDF");
  std::vector<std::string> document_keys;
  for (const auto& [key, value] : documents[0].items()) document_keys.push_back(key);
  // The same check of key order, for a document entry.
  EXPECT_EQ(document_keys, (std::vector<std::string>{"id", "name", "path", "kind", "pages", "passages", "importedAt", "status",
                                            "notePath"}));
  auto missing = call("list_documents", Json{{"wikiId", id + 50}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Wiki non trovata");
}

}  // namespace
}  // namespace corvia::app
