// The chat request: its exact body and headers, the reading of the reply, and its failures.

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "lm_studio/chat.hpp"
#include "lm_test_support.hpp"

namespace corvia::lm_studio {
namespace {

using lm_test::ample;
using lm_test::forever;
using lm_test::LoopbackSocket;
using lm_test::quick;
using lm_test::RunningStandin;

// Model key sent by every chat call below; the scripted server accepts it, while acme/unknown is
// refused with 404 Not Found further down.
constexpr std::string_view model = "qwen/qwen3-4b";

// Two numbered sources of the form "[Fonte N — file]" are what the default reply quotes. The
// accented letters also carry non-ASCII UTF-8 through the request body.
const std::string prompt =
    "CONVERSAZIONE RECENTE (usa i riferimenti impliciti della nuova domanda):\n"
    "Utente: Chi firma il contratto?\n"
    "Assistente: Mario Rossi [Fonte 1]\n"
    "\n"
    "DOMANDA ATTUALE:\n"
    "Qual è il canone mensile?\n"
    "\n"
    "FONTI LOCALI:\n"
    "\n[Fonte 1 — contratto.pdf, pagina 7]\nIl canone mensile è di 500 euro, da versare entro il giorno 5.\n"
    "\n[Fonte 2 — spese.xlsx]\nFoglio Spese: affitto 500; condominio 80\n";

// chat_request_body is checked byte for byte. Keys come out sorted: input, max_output_tokens,
// model, reasoning, store, system_prompt, temperature. The output cap is 480 tokens, reasoning is
// off, store is false and temperature is 0.1, whatever the prompt.
TEST(ChatBody, ExactBytes) {
  EXPECT_EQ(chat_request_body("acme/m", "riga 1\n\"citata\"\tè\\ \x01"),
            R"({"input":"riga 1\n\"citata\"\tè\\ \u0001","max_output_tokens":480,"model":"acme/m",)"
            R"("reasoning":"off","store":false,)"
            R"("system_prompt":"Rispondi solo dalle fonti. Cita [Fonte N]. Se non bastano, dichiaralo. Non inventare.",)"
            R"("temperature":0.1})");
  // Broken UTF-8 cannot be written as JSON text: it travels as U+FFFD.
  EXPECT_EQ(Json::parse(chat_request_body("m", "a\xFF" "b"))["input"], "a\uFFFDb");
}

TEST(Chat, SendsOnePostAndReturnsTheAnswer) {
  RunningStandin standin;
  // The token is padded with spaces on purpose: the header checked below must carry it trimmed, as
  // "Bearer segreto".
  const auto answer = chat(standin->endpoint(), "  segreto ", model, prompt, ample);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The stand-in quotes each numbered source of the prompt.
  EXPECT_EQ(*answer, lm_standin::answer_from_sources(prompt));
  EXPECT_NE(answer->find("«Il canone mensile è di 500 euro, da versare entro il giorno 5.» [Fonte 1]"), std::string::npos)
      << *answer;
  EXPECT_NE(answer->find("[Fonte 2]"), std::string::npos) << *answer;

  const auto requests = standin->requests();
  // Exactly one request: the answer comes from a single POST, with no retry and no earlier call to
  // the server.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/chat");
  // The body on the wire is the same string chat_request_body builds for these arguments, so the
  // two cannot drift apart.
  EXPECT_EQ(request.body, chat_request_body(model, prompt));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The header is counted as well as read, so a second Content-Type header next to the JSON one
  // would fail here.
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  EXPECT_EQ(request.header("Authorization"), "Bearer segreto");
  // No Expect header means the body goes out with the headers, without first waiting for a 100
  // Continue reply.
  EXPECT_EQ(request.header_count("Expect"), 0u);
}

// With the script's reasoning flag set, the answer must be the very same text as without it, so
// nothing from reasoning items reaches the answer.
TEST(Chat, ReasoningItemsAreLeftOut) {
  lm_standin::Script script;
  script.reasoning = true;
  RunningStandin standin(script);
  const auto answer = chat(standin->endpoint(), std::nullopt, model, prompt, ample);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, lm_standin::answer_from_sources(prompt));
}

// Replies with a 2xx status: the answer, or the reason it is unusable.
TEST(Chat, ReplyReading) {
  // A case either expects an answer string or, when answer is empty, expects InvalidResponse with
  // a message ending in detail.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> answer;  // otherwise the InvalidResponse detail below
    std::string detail;
  };
  // Detail for every reply that parses as JSON but yields no usable message text, whatever shape
  // caused it.
  const std::string no_text = "nessun testo nella risposta";
  // Only objects whose type is exactly "message" (case matters) and whose content is a string
  // count. Their contents are joined with a newline and kept untrimmed, so "  uno " and "due  "
  // give "  uno \ndue  ". A blank message is joined too once another has text, but if all are
  // blank by Unicode White_Space (U+3000 included) there is no text. A non-object top level, or an
  // output that is missing or not an array, gives no_text, not a parse error.
  const Case cases[] = {
      {"reasoning and two messages, spaces kept",
       R"({"output":[{"type":"reasoning","content":"penso"},{"type":"message","content":"  uno "},)"
       R"({"type":"message","content":"due  "}]})",
       "  uno \ndue  ", ""},
      {"blank message joined too", R"({"output":[{"type":"message","content":" "},{"type":"message","content":"ok"}]})",
       " \nok", ""},
      {"other items and shapes ignored",
       R"({"output":[{"type":"tool_call","content":"x"},{"type":"Message","content":"x"},{"type":"message"},)"
       R"({"type":"message","content":[{"type":"text","text":"x"}]},{"content":"x"},"message",7,null,)"
       R"({"type":"message","content":"risposta"}],"stats":{}})",
       "risposta", ""},
      {"only blank messages", R"({"output":[{"type":"message","content":"  \n\t"},{"type":"message","content":"\u3000"}]})",
       std::nullopt, no_text},
      {"only reasoning", R"({"output":[{"type":"reasoning","content":"penso"}]})", std::nullopt, no_text},
      {"empty output", R"({"output":[]})", std::nullopt, no_text},
      {"output missing", R"({"result":"ciao"})", std::nullopt, no_text},
      {"output not an array", R"({"output":{"type":"message","content":"ciao"}})", std::nullopt, no_text},
      {"top level array", R"([{"type":"message","content":"ciao"}])", std::nullopt, no_text},
      {"top level string", R"("ciao")", std::nullopt, no_text},
  };
  // One server serves every case; set_script replaces the reply before each call.
  RunningStandin standin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm_standin::Script script;
    // Reply fields as used in these tests: status, body, content type, extra headers and a delay
    // before the body, here none.
    script.chat_reply = lm_standin::Reply{200, c.body, "application/json", {}, {}};
    standin->set_script(script);
    const auto answer = chat(standin->endpoint(), std::nullopt, model, prompt, ample);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), LmError::Kind::InvalidResponse);
      EXPECT_EQ(answer.error().message(), "risposta LM Studio non valida: " + c.detail);
    }
  }

  // Bodies that fail to parse: plain text, truncated JSON, an empty body, and a string holding the
  // invalid byte 0xFF. Each must give a non-empty detail other than no_text, so a broken reply is
  // told apart from a parsed one without text.
  for (const std::string body : {"not json", R"({"output":[)", "", "{\"output\":\"\xFF\"}"}) {
    SCOPED_TRACE(body);
    lm_standin::Script script;
    script.chat_reply = lm_standin::Reply{200, body, "application/json", {}, {}};
    standin->set_script(script);
    const auto answer = chat(standin->endpoint(), std::nullopt, model, prompt, ample);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), LmError::Kind::InvalidResponse);
    EXPECT_NE(answer.error().detail(), no_text);
    EXPECT_FALSE(answer.error().detail().empty());
  }
}

// Non-2xx statuses count as Unreachable even though the server answered; the message carries the
// code, its phrase and the start of the body.
TEST(Chat, ErrorStatusShowsTheStartOfTheBody) {
  RunningStandin standin;

  // The stand-in's own refusal of a model it does not have.
  auto answer = chat(standin->endpoint(), std::nullopt, "acme/unknown", prompt, ample);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), LmError::Kind::Unreachable);
  // The 404 body "Model not found" follows the status phrase after a colon.
  EXPECT_EQ(answer.error().message(), "LM Studio non risponde: HTTP 404 Not Found: Model not found");

  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // Truncation counts characters. 500 two-byte è are 1,000 bytes, and the message keeps 240 of
  // them, 480 bytes, so no character is cut in half. 1,000 ASCII x likewise keep 240.
  std::string long_body;
  for (int i = 0; i < 500; ++i) long_body += "è";  // 1,000 bytes, 500 characters
  std::string first_240;
  for (int i = 0; i < 240; ++i) first_240 += "è";
  // The other cases: bytes 0xFF and 0xFE each become U+FFFD, an empty body still leaves the ": "
  // separator, and 599 has no standard phrase.
  const Case cases[] = {
      {500, long_body, "HTTP 500 Internal Server Error: " + first_240},
      {500, std::string(1000, 'x'), "HTTP 500 Internal Server Error: " + std::string(240, 'x')},
      {503, "guasto \xFF\xFE!", "HTTP 503 Service Unavailable: guasto \uFFFD\uFFFD!"},
      {400, "", "HTTP 400 Bad Request: "},
      {599, "strano", "HTTP 599 <unknown status code>: strano"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    lm_standin::Script script;
    // Served as text/plain: the error body is quoted whatever its content type.
    script.chat_reply = lm_standin::Reply{c.status, c.body, "text/plain", {}, {}};
    standin->set_script(script);
    answer = chat(standin->endpoint(), std::nullopt, model, prompt, ample);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), LmError::Kind::Unreachable);
    EXPECT_EQ(answer.error().message(), "LM Studio non risponde: " + c.expected);
  }

  // The server now demands a token; the wrong one draws 401 and its body text.
  lm_standin::Script token;
  token.token = "segreto";
  standin->set_script(token);
  answer = chat(standin->endpoint(), "sbagliato", model, prompt, ample);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "LM Studio non risponde: HTTP 401 Unauthorized: Invalid or missing API token");
}

TEST(Chat, TimeOutsAndUnreadableBodies) {
  RunningStandin standin;

  // Nothing within the time-out: unreachable with libcurl's time-out text.
  lm_standin::Script slow;
  // quick is 300 ms against a ten-minute delay, so the time-out always comes first.
  slow.delay = forever;
  standin->set_script(slow);
  auto answer = chat(standin->endpoint(), std::nullopt, model, prompt, quick);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), LmError::Kind::Unreachable);
  EXPECT_NE(answer.error().message().find("timed out"), std::string::npos) << answer.error().message();

  // A success whose body never completes: the body cannot be read.
  lm_standin::Script stalled;
  // Status 200 arrives but the body is held back. The failure is therefore InvalidResponse rather
  // than Unreachable, still with the time-out text.
  stalled.chat_reply =
      lm_standin::Reply{200, R"({"output":[{"type":"message","content":"ciao"}]})", "application/json", {}, forever};
  standin->set_script(stalled);
  answer = chat(standin->endpoint(), std::nullopt, model, prompt, quick);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), LmError::Kind::InvalidResponse);
  EXPECT_NE(answer.error().message().find("timed out"), std::string::npos) << answer.error().message();

  // An error status whose body never completes: the body counts as empty.
  stalled.chat_reply = lm_standin::Reply{500, "mai letto", "text/plain", {}, forever};
  standin->set_script(stalled);
  answer = chat(standin->endpoint(), std::nullopt, model, prompt, quick);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "LM Studio non risponde: HTTP 500 Internal Server Error: ");

  // A bound socket that does not listen refuses the connection, so the request fails at connect
  // time.
  LoopbackSocket refusing(false);
  answer = chat(refusing.endpoint(), std::nullopt, model, prompt, ample);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), LmError::Kind::Unreachable);
  EXPECT_TRUE(answer.error().message().starts_with("LM Studio non risponde: ")) << answer.error().message();
}

// Waits until the stand-in has received `count` requests (it records one as it starts on it).
bool received(RunningStandin& standin, std::size_t count) {
  // Polls every 10 ms, up to 1,000 times, so it waits about ten seconds before reporting false.
  for (int i = 0; i < 1000; ++i) {
    if (standin->requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A stop request ends a chat that LM Studio is still working on: before the status line (a
// model still writing) and after it (a body that does not come), the call returns Stopped
// long before the server would have answered or the request timed out (both are ten minutes
// here, so a stop that did not work shows as a call still running).
TEST(Chat, StopEndsTheRequestWhereverItIs) {
  struct Case {
    const char* name;
    lm_standin::Script script;
  };
  // In the first case the reply is held back before the status line. In the second, status and
  // headers go out but the body is held back.
  Case cases[] = {{"before the status", {}}, {"during the body", {}}};
  cases[0].script.chat_delay = forever;
  cases[1].script.chat_reply =
      lm_standin::Reply{200, R"({"output":[{"type":"message","content":"ciao"}]})", "application/json", {}, forever};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningStandin standin(c.script);
    std::stop_source stop;
    // The call runs on its own thread with the forever time-out, so only the stop token can end it
    // within the test's wait.
    auto answer = std::async(std::launch::async, [&] {
      return chat(standin->endpoint(), std::nullopt, model, prompt, forever, stop.get_token());
    });
    // Waiting until the server has the request makes the stop land during the exchange rather than
    // before the connection.
    ASSERT_TRUE(received(standin, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the status line is out in the second case
    // The call must still be running just before the stop; otherwise a Stopped result could not be
    // credited to the stop.
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    stop.request_stop();
    // Thirty seconds is far below the ten-minute delay, so reaching it means the stop had no
    // effect.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Without this, the future's destructor would block until the call ends, ten minutes later.
      standin->stop();  // lets the call end, so that the test fails instead of hanging
      FAIL() << "the chat did not stop";
    }
    const auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LmError::Kind::Stopped);
    EXPECT_EQ(result.error().message(), "richiesta a LM Studio interrotta");
  }
}

// A token already stopped ends the call before it connects: the kind is Stopped, and the listening
// socket shows no connection in its backlog.
TEST(Chat, StopAskedBeforeTheCallMakesNoConnectionAndAnUnusedOneChangesNothing) {
  LoopbackSocket listener(true);
  std::stop_source stopped;
  stopped.request_stop();
  const auto refused = chat(listener.endpoint(), std::nullopt, model, prompt, quick, stopped.get_token());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LmError::Kind::Stopped);
  EXPECT_FALSE(listener.contacted());

  // A stop source that is never triggered leaves the call exactly as it is without a token.
  RunningStandin standin;
  std::stop_source unused;
  const auto answer = chat(standin->endpoint(), std::nullopt, model, prompt, ample, unused.get_token());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, lm_standin::answer_from_sources(prompt));
}

}  // namespace
}  // namespace corvia::lm_studio
