#pragma once
// A stand-in for LM Studio's local server: GET /api/v1/models and POST /api/v1/chat over
// plain HTTP on 127.0.0.1, with behaviour that tests can script (statuses, slow or stalled
// replies, malformed bodies, reasoning items, custom model lists, a required token). It
// records every request it receives so that tests can check bodies and headers exactly.
//
// Used in process by the tests and by the `lm-standin` program.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace corvia::lm_standin {

// A reply given as is, in place of the one the stand-in would compute.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Extra response headers, such as a Location for a redirect.
  std::vector<std::pair<std::string, std::string>> headers;
  // Status line and headers go out at once; the body only after this wait. Lets tests
  // tell "read the status" from "read the whole reply".
  std::chrono::milliseconds body_stall{0};
};

struct Script {
  // When set, every route answers 401 unless "Authorization: Bearer <token>" is sent.
  std::optional<std::string> token;
  // Wait before answering anything (a slow or hung server).
  std::chrono::milliseconds delay{0};
  // A further wait before a computed chat reply only: a model that takes its time to
  // write, while the status probe and the model list still answer at once.
  std::chrono::milliseconds chat_delay{0};
  // The "models" array of GET /api/v1/models; chat accepts the keys of its "llm" entries.
  Json models;
  // Replace the model list, or the chat reply, by a fixed reply.
  std::optional<Reply> models_reply;
  std::optional<Reply> chat_reply;
  // The computed chat reply starts with a reasoning item before the message.
  bool reasoning = false;

  Script();
};

// A small catalogue like LM Studio's: a loaded language model, one not loaded and an
// embedding model, with some of the extra keys the real server sends.
[[nodiscard]] Json default_models();

// Reads a script file's JSON:
// {"token": "…", "delayMs": 0, "chatDelayMs": 0, "reasoning": false, "models": […],
//  "modelsReply": {"status": 500, "body": "…" or any JSON, "contentType": "…",
//                  "headers": {"Location": "…"}, "bodyStallMs": 0},
//  "chatReply": {…}}. Every key is optional.
[[nodiscard]] std::expected<Script, std::string> script_from_json(const Json& json);

// The stand-in's own answer to a prompt: it quotes the start of each numbered source of
// the prompt ("[Fonte N — name]" blocks after "FONTI LOCALI:") with its «[Fonte N]».
[[nodiscard]] std::string answer_from_sources(std::string_view input);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare without regard to case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

class Server {
 public:
  explicit Server(Script script = Script());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 (never another address) on `port`, 0 for a free one, and serves on a
  // thread of its own. Returns the bound port. A server starts at most once.
  [[nodiscard]] std::expected<int, std::string> start(int port = 0);
  // Ends waits in progress, closes the socket and joins the serving thread. Idempotent.
  void stop();

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string endpoint() const;

  void set_script(Script script);
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  // Called after every answered request (method, path, status), from a serving thread.
  void on_answer(std::function<void(const std::string&, const std::string&, int)> listener);

 private:
  void install_routes();
  [[nodiscard]] Script script() const;
  void record(const RecordedRequest& request);
  // Sleeps for `duration` unless stop() comes first; false when stopping.
  bool wait(std::chrono::milliseconds duration);

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const std::string&, const std::string&, int)> listener_;
};

}  // namespace corvia::lm_standin
