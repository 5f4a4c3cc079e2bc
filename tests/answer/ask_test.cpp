#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/commands.hpp"
#include "database/answer.hpp"
#include "database/chat_history.hpp"
#include "import/import.hpp"
#include "database/registry.hpp"
#include "lm-standin/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::database {
namespace {

using testing::TempDir;
using testing::write_file;

ChatTurn answered(std::string id, std::string question, std::string answer_text) {
  // A successful turn: its answer has no citations and is not marked as lacking sources, and it
  // has no error.
  return ChatTurn{std::move(id), std::move(question), ChatAnswer{std::move(answer_text), {}, false}, std::nullopt,
                  "2025-01-01T00:00:00.000Z"};
}

class AskTest : public testing::WikiFixture {
 protected:
  void SetUp() override {
    WikiFixture::SetUp();
    // If the fixture's SetUp failed fatally, the server is not started on a broken wiki.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(server_.start().has_value());
  }

  // A document with pages, written the way an import stores one.
  void add_document(const std::string& name, const std::vector<std::pair<std::optional<std::int64_t>, std::string>>& chunks) {
    // Writes the rows directly, with a fixed hash and kind. original_path is «/documenti/» plus
    // the name, which the prompt test later expects as document_path. A nullopt page stands for a
    // chunk without a page, such as a spreadsheet's.
    auto db = Connection::open(root_ / "wiki.sqlite3");
    auto doc = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, 'h', 'pdf')");
    doc->bind(1, std::string_view(name)).bind(2, std::string_view("/documenti/" + name));
    ASSERT_TRUE(doc->run());
    const auto document_id = db->last_insert_rowid();
    for (const auto& [page, content] : chunks) {
      auto c = db->prepare("INSERT INTO chunks(document_id, page, content) VALUES(?1, ?2, ?3)");
      c->bind(1, document_id).bind(2, page).bind(3, std::string_view(content));
      ASSERT_TRUE(c->run());
    }
  }

  Question question(std::string text, std::vector<ChatTurn> history = {}) {
    return Question{id_, std::move(text), "qwen/qwen3-4b", server_.endpoint(), std::nullopt, std::move(history),
                    "turno-1", "2025-02-01T10:00:00.000Z"};
  }

  DataResult<ChatAnswer> ask(const Question& q) {
    // The counter is reset on every ask, so each check sees only the generating calls of that
    // question.
    generating_ = 0;
    return ask_wiki_with_progress(registry(), q, [&] { ++generating_; });
  }

  std::vector<ChatTurn> stored() { return chat_history(registry(), id_).value(); }

  lm_standin::Server server_;
  int generating_ = 0;
};

TEST_F(AskTest, FixedAnswersAreSavedWithoutContactingTheModel) {
  add_document("contratto.pdf", {{1, "Il canone di affitto scade il 5 di ogni mese."}});
  struct Case {
    const char* question;
    std::string_view answer;
  };
  const Case cases[] = {{"Dimmi chi \xC3\xA8?", kTooShortAnswer}, {"Qual \xC3\xA8 il colore del cavallo?", kNothingFoundAnswer}};
  int n = 0;
  for (const auto& c : cases) {
    auto q = question(c.question);
    // The address is one the model-failure test shows is refused. These questions still succeed,
    // so the fixed answers are decided before the endpoint is used.
    q.endpoint = "http://192.168.1.10:1234";  // would be refused, but is never used
    q.turn_id = "fisso-" + std::to_string(n++);
    auto answer = ask(q);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->answer, c.answer);
    EXPECT_TRUE(answer->citations.empty());
    EXPECT_TRUE(answer->insufficient_sources);
    EXPECT_EQ(generating_, 0);
  }
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()[0].answer->answer, kTooShortAnswer);
}

TEST_F(AskTest, PromptByteForByteWithHistoryAndCitationsInOrder) {
  add_document("contratto.pdf", {{7, "Il canone di affitto \xC3\xA8 di 800 euro."}, {8, "La scadenza del contratto \xC3\xA8 il 2026."}});
  add_document("nome.xlsx", {{std::nullopt, "# Foglio: Affitti\nCanone 800"}});
  // 2000 characters show the history answer being cut to 900 code points followed by «…».
  const std::string long_answer(2000, 'x');
  // Of five turns, h3 failed, so the last three answered turns are h2, h4 and h5, and h1 drops
  // out.
  std::vector<ChatTurn> history = {
      answered("h1", "Prima domanda ", "Prima risposta"),
      answered("h2", "Seconda", "Seconda risposta"),
      ChatTurn{"h3", "Fallita", std::nullopt, "errore", "2025-01-01"},
      answered("h4", "Terza", long_answer),
      answered("h5", "Quarta sul canone", "Quarta risposta"),
  };
  // The spaces around the question are trimmed in the prompt but kept when the turn is saved.
  auto answer = ask(question("  Qual \xC3\xA8 il canone di affitto?  ", history));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(generating_, 1);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/chat");
  const auto body = Json::parse(requests[0].body);
  const std::string input = body["input"];
  // The history is the last three answered turns; the failed one appears nowhere.
  const std::string expected_head =
      "CONVERSAZIONE RECENTE (usa i riferimenti impliciti della nuova domanda):\n"
      "Utente: Seconda\nAssistente: Seconda risposta\n"
      "Utente: Terza\nAssistente: " + std::string(900, 'x') + "\xE2\x80\xA6\n"
      "Utente: Quarta sul canone\nAssistente: Quarta risposta\n"
      "\n"
      "DOMANDA ATTUALE:\nQual \xC3\xA8 il canone di affitto?\n\nFONTI LOCALI:\n";
  ASSERT_TRUE(input.starts_with(expected_head)) << input;
  EXPECT_EQ(input.find("Fallita"), std::string::npos);
  EXPECT_EQ(input.find("Prima domanda"), std::string::npos);
  // Sources are numbered in retrieval order; the citations follow the same order.
  ASSERT_GE(answer->citations.size(), 2u);
  // Each header is searched from the end of the previous one, so finding them all proves the
  // sources are numbered from 1 in citation order.
  std::size_t position = expected_head.size();
  for (std::size_t i = 0; i < answer->citations.size(); ++i) {
    const auto& c = answer->citations[i];
    std::string header = "\n[Fonte " + std::to_string(i + 1) + " \xE2\x80\x94 " + c.document_name;
    if (c.page) header += ", pagina " + std::to_string(*c.page);
    header += "]\n";
    const auto at = input.find(header, position);
    ASSERT_NE(at, std::string::npos) << header;
    position = at + header.size();
    // The first document added is source-1 and the spreadsheet is source-2.
    const std::string id = c.document_name == "nome.xlsx" ? "2" : "1";
    EXPECT_EQ(c.wiki_path, (root_ / "sources" / ("source-" + id + ".md")).string());
    EXPECT_EQ(c.document_path, "/documenti/" + c.document_name);
  }
  EXPECT_NE(input.find("[Fonte 1 \xE2\x80\x94 contratto.pdf, pagina 7]\nIl canone di affitto"), std::string::npos)
      << input;
  // The spreadsheet's header has no page part, and its chunk text, line break included, follows
  // unchanged.
  EXPECT_NE(input.find(" \xE2\x80\x94 nome.xlsx]\n# Foglio: Affitti\nCanone 800\n"), std::string::npos) << input;
  EXPECT_FALSE(answer->insufficient_sources);
  EXPECT_NE(answer->answer.find("[Fonte 1]"), std::string::npos);
  // Saved with the question exactly as received.
  auto turns = stored();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].question, "  Qual \xC3\xA8 il canone di affitto?  ");
  // The saved answer equals the returned one, citations included.
  EXPECT_EQ(*turns[0].answer, *answer);
}

// The two rankings through the whole question: each gives the model the passages it found.
TEST_F(AskTest, EachRankingGivesTheModelItsOwnPassages) {
  add_document("manuale.pdf", {{3, "Per ritagliare una foto trascinate le maniglie della cornice."},
                               {4, "Le colonne della tabella si allargano col mouse."}});
  add_document("colori.pdf", {{1, "Il colore di riempimento si sceglie nella barra dei colori."}});
  struct Case {
    Ranking ranking;
    std::vector<std::string> passages;  // the start of each source's text in the prompt, in order
  };
  // «ritaglio» is no prefix of «ritagliare», and «col»* holds «colore»: the classic terms
  // bring the page of colours; the Italian ranking the page about cropping first.
  const Case cases[] = {{Ranking::italian, {"Per ritagliare una foto"}},
                        {Ranking::classic, {"Le colonne della tabella", "Il colore di riempimento"}}};
  int n = 0;
  for (const auto& c : cases) {
    auto q = question("Come ritaglio col cursore?");
    q.ranking = c.ranking;
    q.turn_id = "classifica-" + std::to_string(n++);
    // The server keeps requests from earlier cases, so only the growth from this ask is counted.
    const auto before = server_.requests().size();
    auto answer = ask(q);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string input = Json::parse(requests.back().body)["input"];
    const std::string sources = input.substr(input.find("FONTI LOCALI:"));
    // The Italian ranking gives a single source, while the classic ranking gives two, in order.
    ASSERT_EQ(answer->citations.size(), c.passages.size()) << sources;
    for (std::size_t i = 0; i < c.passages.size(); ++i) {
      EXPECT_EQ(answer->citations[i].excerpt.substr(0, c.passages[i].size()), c.passages[i]) << sources;
      // Each passage starts a source right after its header's closing bracket.
      EXPECT_NE(sources.find("]\n" + c.passages[i]), std::string::npos) << sources;
    }
  }
  // A question of stop words alone is too short for the Italian ranking, which searches none of them.
  auto q = question("Come si fa con una di queste?");
  q.turn_id = "solo-parole-vuote";
  auto answer = ask(q);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->answer, kTooShortAnswer);
}

TEST_F(AskTest, ModelFailuresAreReportedAndNothingIsSaved) {
  add_document("contratto.pdf", {{1, "Il canone di affitto \xC3\xA8 di 800 euro."}});
  struct Case {
    lm_standin::Reply reply;
    std::string message;
  };
  const std::string thousand(1000, 'e');
  // A 1000-character error body is cut to 240 characters in the message. The short 404 body is
  // kept whole. A reply whose only message is blank counts as having no text, even with reasoning
  // present.
  const Case cases[] = {
      {{500, thousand, "text/plain"},
       "provider AI: LM Studio non risponde: HTTP 500 Internal Server Error: " + std::string(240, 'e')},
      {{404, "Model not found", "text/plain"}, "provider AI: LM Studio non risponde: HTTP 404 Not Found: Model not found"},
      {{200, R"({"output":[{"type":"message","content":"  \n "},{"type":"reasoning","content":"pensiero"}]})"},
       "provider AI: risposta LM Studio non valida: nessun testo nella risposta"},
  };
  for (const auto& c : cases) {
    lm_standin::Script script;
    script.chat_reply = c.reply;
    // A new script is set for each case, so each case gets only its own reply.
    server_.set_script(script);
    auto answer = ask(question("Quanto costa il canone?"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), c.message);
  }
  auto lan = question("Quanto costa il canone?");
  lan.endpoint = "http://192.168.1.10:1234";
  EXPECT_EQ(ask(lan).error().message(),
            "provider AI: l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost");
  // None of the four failures saved a turn.
  EXPECT_TRUE(stored().empty());
}

TEST_F(AskTest, ReplyMessagesAreJoinedUnchanged) {
  add_document("contratto.pdf", {{1, "Il canone di affitto \xC3\xA8 di 800 euro."}});
  lm_standin::Script script;
  script.chat_reply = lm_standin::Reply{
      200, R"({"output":[{"type":"reasoning","content":"no"},{"type":"message","content":" Uno [Fonte 1] "},{"type":"message","content":"Due "}]})"};
  server_.set_script(script);
  auto answer = ask(question("Quanto costa il canone?"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->answer, " Uno [Fonte 1] \nDue ");
}

TEST_F(AskTest, CommandEmitsSearchingFirstThenGenerating) {
  add_document("contratto.pdf", {{1, "Il canone di affitto \xC3\xA8 di 800 euro."}});
  struct Events final : app::EventSink {
    // seen is locked on each emit because the router can report events from the runtime's threads
    // while the test thread waits.
    std::mutex mutex;
    std::vector<std::string> seen;
    void emit(std::string_view event, const Json& payload) noexcept override {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(event) + " " + payload.dump());
    }
  } events;
  app::Runtime runtime(2, 1);
  app::CommandRouter router(app::AppState{registry()}, events, runtime);
  auto call = [&](Json args) {
    std::promise<app::CommandResult> p;
    // The result arrives through the callback, so a promise turns it back into a value the test
    // can wait for.
    router.dispatch("ask_wiki", args, [&](app::CommandResult r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  Json args = {{"wikiId", id_},         {"question", "Quanto costa il canone?"},
               {"model", "qwen/qwen3-4b"}, {"endpoint", server_.endpoint()},
               {"history", Json::array()}, {"turnId", "t1"},
               {"createdAt", "2025-01-01T00:00:00.000Z"}};
  auto answer = call(args);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->parse()["citations"][0]["page"], 1);
  // searching comes before generating, and each is emitted once.
  EXPECT_EQ(events.seen, (std::vector<std::string>{"chat-progress \"searching\"", "chat-progress \"generating\""}));
  events.seen.clear();
  // An unknown wiki id fails with «Wiki non trovata» after searching was emitted, and generating
  // never is.
  args["wikiId"] = id_ + 100;
  auto missing = call(args);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Wiki non trovata");
  EXPECT_EQ(events.seen, std::vector<std::string>{"chat-progress \"searching\""});
}

}  // namespace
}  // namespace corvia::database
