// lm-standin: a stand-in for LM Studio's local server, to try the application or run tests
// without LM Studio. Listens on 127.0.0.1 only, prints its address on the first line of
// standard output, logs one line per answered request on standard error, and stops on
// SIGINT or SIGTERM.
//
//   lm-standin                       serve on http://127.0.0.1:1234, the address the app proposes
//   lm-standin --port 0 --token abc  a free port, and a token required as "Bearer abc"
//   lm-standin --script file.json    scripted replies; the keys are listed in standin.hpp
//
// Without a script it lists three models and answers every chat by quoting the numbered
// sources of the prompt, so that the whole question flow can be tried end to end.

#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>

#include <expected>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "lm-standin/standin.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Stand-in LM Studio server (GET /api/v1/models, POST /api/v1/chat) on 127.0.0.1"};
  int port = 1234;
  std::string script_path;
  std::optional<std::string> token;
  std::optional<unsigned> delay_ms;
  std::optional<unsigned> chat_delay_ms;
  bool reasoning = false;
  app.add_option("--port", port, "port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--script", script_path, "JSON file scripting the replies (token, delayMs, chatDelayMs, reasoning, "
                                          "models, modelsReply, chatReply)");
  app.add_option("--token", token, "API token required as \"Authorization: Bearer <token>\"");
  app.add_option("--delay-ms", delay_ms, "wait this long before every reply");
  app.add_option("--chat-delay-ms", chat_delay_ms, "wait this long more before each computed chat answer");
  app.add_flag("--reasoning", reasoning, "put a reasoning item before each chat answer");
  CLI11_PARSE(app, argc, argv);

  corvia::lm_standin::Script script;
  if (!script_path.empty()) {
    std::ifstream file(script_path, std::ios::binary);
    if (!file) {
      std::cerr << "lm-standin: cannot read " << script_path << "\n";
      return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    const auto json = corvia::Json::parse(text.str(), nullptr, false);
    std::expected<corvia::lm_standin::Script, std::string> parsed = std::unexpected(std::string("not JSON"));
    if (!json.is_discarded()) parsed = corvia::lm_standin::script_from_json(json);
    if (!parsed) {
      std::cerr << "lm-standin: invalid script " << script_path << ": " << parsed.error() << "\n";
      return 2;
    }
    script = std::move(*parsed);
  }
  if (token) script.token = token;
  if (delay_ms) script.delay = std::chrono::milliseconds(*delay_ms);
  if (chat_delay_ms) script.chat_delay = std::chrono::milliseconds(*chat_delay_ms);
  if (reasoning) script.reasoning = true;

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  corvia::lm_standin::Server server(std::move(script));
  server.on_answer([](const std::string& method, const std::string& path, int status) {
    std::cerr << method << " " << path << " -> " << status << std::endl;
  });
  const auto bound = server.start(port);
  if (!bound) {
    std::cerr << "lm-standin: " << bound.error() << "\n";
    return 1;
  }
  std::cout << server.endpoint() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
