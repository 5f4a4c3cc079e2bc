// What every LM Studio request shares: the token header, the refusal of unsafe tokens and
// endpoints without traffic, no proxies, no redirects, and status texts.

#include <gtest/gtest.h>

#include "lm_studio/chat.hpp"
#include "lm_studio/client.hpp"
#include "lm_studio/models.hpp"
#include "lm_studio/status.hpp"
#include "lm_test_support.hpp"

namespace corvia::lm_studio {
namespace {

using lm_test::ample;
using lm_test::LoopbackSocket;
using lm_test::quick;
using lm_test::RunningStandin;
using lm_test::TempDir;

constexpr std::string_view model = "qwen/qwen3-4b";
// A short prompt with one numbered source, enough for the default chat reply.
constexpr std::string_view prompt = "DOMANDA ATTUALE:\nprova\n\nFONTI LOCALI:\n\n[Fonte 1 — a.md]\nTesto.\n";

// Every location of InstallSearch points into one empty temporary folder, so the status probe
// finds no installation there.
InstallSearch nowhere(const TempDir& folder) { return InstallSearch{folder.path().string(), folder.path().string(), folder.path()}; }

TEST(Authorization, HeaderCarriesTheTrimmedTokenOrIsLeftOut) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> header;  // nullopt: no Authorization header at all
  };
  // Trimming uses Unicode White_Space, so U+00A0, U+2003, U+3000, U+0085 and line breaks at either
  // end are removed. An absent, empty or all-blank token sends no header at all. Inner spaces,
  // tabs and non-ASCII letters are sent as they are.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t  ", std::nullopt},
      {"\u00A0\u2003\u3000", std::nullopt},  // Unicode White_Space beyond ASCII
      {"\n\r", std::nullopt},                // line breaks are white space: trimmed away, not refused
      {"segreto", "Bearer segreto"},
      {"  segreto \t", "Bearer segreto"},
      {"\u2003segreto\u0085", "Bearer segreto"},
      {"se greto", "Bearer se greto"},
      {"se\tgreto", "Bearer se\tgreto"},  // tab is allowed inside a header value
      {"sëgréto", "Bearer sëgréto"},
  };
  RunningStandin standin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("<none>"));
    // Counting before each call lets every case check just the one request it added.
    const std::size_t before = standin->requests().size();
    // list_models is used only to carry the header; its result merely has to succeed.
    const auto models = list_models(standin->endpoint(), c.token, ample);
    ASSERT_TRUE(models.has_value()) << models.error().message();
    const auto requests = standin->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    if (c.header) {
      EXPECT_EQ(request.header_count("Authorization"), 1u);
      EXPECT_EQ(request.header("Authorization"), c.header);
    } else {
      EXPECT_EQ(request.header_count("Authorization"), 0u);
    }
  }
}

TEST(Authorization, TokenWithControlCharacterFailsBeforeAnyConnection) {
  const std::string expected_error =
      "LM Studio non risponde: il token API contiene un carattere di controllo e non può essere inviato";
  TempDir empty;
  // Each token has a control character inside it: a line feed, a CRLF that would start a new
  // header, 0x01, DEL and NUL. Unlike the all-blank "\n\r" above, these are refused, not trimmed.
  const std::vector<std::string> tokens = {"seg\nreto", "seg\r\nX-Injected: 1", "seg\x01reto", "seg\x7Freto",
                                          std::string("seg\0reto", 8)};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(::testing::PrintToString(token));
    // A listener that never answers: a request that slipped through would show up here.
    LoopbackSocket listener(true);

    // list_models and chat fail as Unreachable with one fixed message that does not quote the
    // token.
    const auto models = list_models(listener.endpoint(), token, quick);
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind(), LmError::Kind::Unreachable);
    EXPECT_EQ(models.error().message(), expected_error);

    const auto answer = chat(listener.endpoint(), token, model, prompt, quick);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), expected_error);

    // For the status probe an unsendable request is just "no answer".
    const auto probed = status(listener.endpoint(), token, nowhere(empty), quick);
    // The probe itself succeeds and reports the server as not reachable, with the install hint.
    ASSERT_TRUE(probed.has_value());
    EXPECT_FALSE(probed->server_reachable);
    EXPECT_EQ(probed->message, "Installa LM Studio e abilita il server locale");

    // Checked after all three calls: none of them reached the socket.
    EXPECT_FALSE(listener.contacted());
  }
}

TEST(Authorization, RequestObjectIsMarkedFailedWithoutTheToken) {
  const auto base = safe_base_url("http://127.0.0.1:1234");
  ASSERT_TRUE(base.has_value());
  // authorized() on a token with a line feed marks the request failed. The failure text leaves out
  // the token and no header is kept, so the token is stored nowhere in the request.
  const Request request = authorized(Request::get(*base, "api/v1/models"), "abc\ndef");
  ASSERT_TRUE(request.failure().has_value());
  EXPECT_EQ(request.failure()->find("abc"), std::string::npos);
  EXPECT_TRUE(request.headers().empty());
}

TEST(Endpoint, RefusedEndpointMakesNoConnection) {
  LoopbackSocket listener(true);
  const std::string port = std::to_string(listener.port());
  TempDir empty;
  // These are refused: https, ftp, user info in the address, no scheme, a trailing-dot host and
  // the empty string. Each fails as InvalidEndpoint from status, list_models and chat alike.
  for (const std::string endpoint : {"https://127.0.0.1:" + port, "ftp://127.0.0.1:" + port,
                                     "http://user@127.0.0.1:" + port, "http://user:pw@localhost:" + port,
                                     "127.0.0.1:" + port, "localhost:" + port, "http://localhost.:" + port, std::string()}) {
    SCOPED_TRACE(endpoint);
    const auto probed = status(endpoint, "token", nowhere(empty), quick);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind(), LmError::Kind::InvalidEndpoint);
    EXPECT_EQ(probed.error().message(), "l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost");

    const auto models = list_models(endpoint, "token", quick);
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind(), LmError::Kind::InvalidEndpoint);

    const auto answer = chat(endpoint, "token", model, prompt, quick);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), LmError::Kind::InvalidEndpoint);
  }
  // Nothing reached the listener in the whole loop, so each address is refused before any
  // connection.
  EXPECT_FALSE(listener.contacted());
}

TEST(Proxies, EnvironmentProxiesAreIgnored) {
  LoopbackSocket proxy(true);
  lm_test::EnvGuard environment;
  // Every proxy variable, upper and lower case, points at a listener that never answers.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"}) {
    environment.set(name, proxy.endpoint());
  }
  // Otherwise an exemption for loopback in the machine's own settings would hide a fault.
  environment.unset("NO_PROXY");
  environment.unset("no_proxy");

  RunningStandin standin;
  TempDir empty;
  // Both the numeric and the localhost form of the server's address are tried.
  for (const std::string endpoint : {standin->endpoint(), "http://localhost:" + std::to_string(standin->port())}) {
    SCOPED_TRACE(endpoint);
    const auto probed = status(endpoint, std::nullopt, nowhere(empty), ample);
    ASSERT_TRUE(probed.has_value());
    EXPECT_TRUE(probed->server_reachable) << probed->message;

    const auto models = list_models(endpoint, std::nullopt, ample);
    ASSERT_TRUE(models.has_value()) << models.error().message();

    const auto answer = chat(endpoint, std::nullopt, model, prompt, ample);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
  }
  EXPECT_FALSE(proxy.contacted());
  // Requests came straight to the server, in origin form, not as a proxy's absolute URLs.
  for (const auto& request : standin->requests()) EXPECT_TRUE(request.path.starts_with("/api/v1/")) << request.path;
  // Two addresses times three calls, one request each, gives 6: none went elsewhere and none was
  // repeated.
  EXPECT_EQ(standin->requests().size(), 6u);
}

TEST(Redirects, AreReportedNotFollowed) {
  RunningStandin standin;
  lm_standin::Script script;
  // The Location headers point back to the same server, so a followed redirect would show up as a
  // request for a path containing "moved".
  script.models_reply =
      lm_standin::Reply{302, "", "text/plain", {{"Location", standin->endpoint() + "/api/v1/models-moved"}}, {}};
  script.chat_reply =
      lm_standin::Reply{307, "moved", "text/plain", {{"Location", standin->endpoint() + "/api/v1/chat-moved"}}, {}};
  standin->set_script(script);
  TempDir empty;

  const auto probed = status(standin->endpoint(), std::nullopt, nowhere(empty), ample);
  ASSERT_TRUE(probed.has_value());
  EXPECT_FALSE(probed->server_reachable);
  // The status probe turns the redirect into a not-reachable result with the status text, not into
  // an error.
  EXPECT_EQ(probed->message, "Server locale ha risposto con stato 302 Found");

  const auto models = list_models(standin->endpoint(), std::nullopt, ample);
  ASSERT_FALSE(models.has_value());
  // list_models reports the status alone with no body text, while chat below appends the body.
  EXPECT_EQ(models.error().message(), "LM Studio non risponde: HTTP 302 Found");

  const auto answer = chat(standin->endpoint(), std::nullopt, model, prompt, ample);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "LM Studio non risponde: HTTP 307 Temporary Redirect: moved");

  for (const auto& request : standin->requests()) EXPECT_EQ(request.path.find("moved"), std::string::npos);
  // Three calls make three requests: no redirect was followed.
  EXPECT_EQ(standin->requests().size(), 3u);
}

TEST(StatusText, CodeAndStandardPhrase) {
  // Codes outside the standard table get "<unknown status code>", even inside the 2xx and 5xx
  // ranges.
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace corvia::lm_studio
