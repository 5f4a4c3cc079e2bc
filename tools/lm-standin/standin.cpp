#include "lm-standin/standin.hpp"

#include <httplib.h>

#include <atomic>
#include <cctype>

#include "util/text.hpp"

namespace corvia::lm_standin {
namespace {

// A source is quoted up to this many code points; anything longer is cut and marked with an
// ellipsis.
constexpr std::size_t quote_limit = 200;

// The two names are compared byte by byte through tolower; the unsigned char cast keeps bytes
// above 127 defined. Names of different lengths never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Splits on '\n' only and keeps empty lines, so "a\n\nb\n" gives "a", "", "b", "". Because the
// loop runs while start <= size, a trailing newline yields a final empty line and "" yields one
// empty line. The views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One numbered source of a prompt; content collects the lines that follow its header.
struct Source {
  std::string number;
  std::string name;
  std::string content;
};

// "[Fonte 3 — contratto.pdf, pagina 7]" → number "3", name "contratto.pdf, pagina 7".
std::optional<Source> source_header(std::string_view line) {
  constexpr std::string_view opening = "[Fonte ";
  constexpr std::string_view dash = " \u2014 ";
  // The header needs at least one digit right after "[Fonte ", then the spaced em dash. The name
  // is everything between that separator and the closing ']', so "[Fonte — x]" is rejected.
  if (!line.starts_with(opening) || !line.ends_with("]")) return std::nullopt;
  std::size_t i = opening.size();
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == opening.size() || line.substr(i, dash.size()) != dash) return std::nullopt;
  return Source{std::string(line.substr(opening.size(), i - opening.size())),
                std::string(line.substr(i + dash.size(), line.size() - 1 - i - dash.size())), {}};
}

// Accepts only non-negative integers; negative or fractional values throw with the key's name, and
// script_from_json turns that into its error text.
std::chrono::milliseconds milliseconds_of(const Json& value, const char* key) {
  if (!value.is_number_unsigned()) throw std::runtime_error(std::string(key) + " must be a whole number of milliseconds");
  return std::chrono::milliseconds(value.get<std::uint64_t>());
}

// Starts from Reply's defaults (200, application/json, no stall) and rejects any key it does not
// know. A string body is used as is, while other JSON is serialised, so {"body": {"a": 1}} sends
// {"a":1}.
Reply reply_from_json(const Json& json, const char* key) {
  if (!json.is_object()) throw std::runtime_error(std::string(key) + " must be an object");
  Reply reply;
  for (const auto& [name, value] : json.items()) {
    if (name == "status") {
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 100 || value.get<std::uint64_t>() > 999) {
        throw std::runtime_error(std::string(key) + ".status must be a three-digit status code");
      }
      // get<int> cannot overflow here, since the range 100..999 was checked above.
      reply.status = value.get<int>();
    } else if (name == "body") {
      reply.body = value.is_string() ? value.get<std::string>() : value.dump();
    } else if (name == "contentType") {
      if (!value.is_string()) throw std::runtime_error(std::string(key) + ".contentType must be a string");
      reply.content_type = value.get<std::string>();
    } else if (name == "headers") {
      if (!value.is_object()) throw std::runtime_error(std::string(key) + ".headers must be an object");
      for (const auto& [header, text] : value.items()) {
        if (!text.is_string()) throw std::runtime_error(std::string(key) + ".headers values must be strings");
        reply.headers.emplace_back(header, text.get<std::string>());
      }
    } else if (name == "bodyStallMs") {
      reply.body_stall = milliseconds_of(value, "bodyStallMs");
    } else {
      throw std::runtime_error(std::string(key) + ": unknown key \"" + name + "\"");
    }
  }
  return reply;
}

// Copies the request, so the record stays valid after httplib discards the request.
RecordedRequest recorded(const httplib::Request& request) {
  RecordedRequest out{request.method, request.path, {}, request.body};
  for (const auto& [name, value] : request.headers) {
    // httplib adds the connection's addresses to the headers it parsed.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    out.headers.emplace_back(name, value);
  }
  return out;
}

}  // namespace

// A default Script serves the default catalogue, with no token, no delays and no fixed replies.
Script::Script() : models(default_models()) {}

// Chat accepts only the two "llm" keys here, "qwen/qwen3-4b" and "google/gemma-3-12b"; asking for
// the embedding model's key gives 404.
Json default_models() {
  return Json::parse(R"([
    {"type": "llm", "publisher": "qwen", "key": "qwen/qwen3-4b", "display_name": "Qwen3 4B",
     "architecture": "qwen3", "quantization": {"name": "Q4_K_M", "bits_per_weight": 4},
     "size_bytes": 2497280256, "params_string": "4B",
     "loaded_instances": [{"id": "qwen/qwen3-4b", "config": {"context_length": 8192}}],
     "max_context_length": 32768, "format": "gguf"},
    {"type": "llm", "publisher": "google", "key": "google/gemma-3-12b", "display_name": "Gemma 3 12B",
     "architecture": "gemma3", "quantization": {"name": "Q4_K_M", "bits_per_weight": 4},
     "size_bytes": 8070000000, "params_string": "12B", "loaded_instances": [],
     "max_context_length": 131072, "format": "gguf"},
    {"type": "embedding", "publisher": "nomic-ai", "key": "text-embedding-nomic-embed-text-v1.5",
     "display_name": "Nomic Embed Text v1.5", "quantization": {"name": "Q4_K_M", "bits_per_weight": 4},
     "size_bytes": 84106624, "params_string": null, "loaded_instances": [],
     "max_context_length": 2048, "format": "gguf"}
  ])");
}

// Starts from a default Script, so absent keys keep their defaults: {"delayMs": 50} still serves
// the default models. A null token leaves the token unset. Any exception from the helpers becomes
// the error string.
std::expected<Script, std::string> script_from_json(const Json& json) {
  try {
    if (!json.is_object()) throw std::runtime_error("the script must be a JSON object");
    Script script;
    for (const auto& [name, value] : json.items()) {
      if (name == "token") {
        if (!value.is_string() && !value.is_null()) throw std::runtime_error("token must be a string or null");
        if (value.is_string()) script.token = value.get<std::string>();
      } else if (name == "delayMs") {
        script.delay = milliseconds_of(value, "delayMs");
      } else if (name == "chatDelayMs") {
        script.chat_delay = milliseconds_of(value, "chatDelayMs");
      } else if (name == "reasoning") {
        if (!value.is_boolean()) throw std::runtime_error("reasoning must be true or false");
        script.reasoning = value.get<bool>();
      } else if (name == "models") {
        // Served as given, even when malformed: that is how tests script a broken catalogue.
        script.models = value;
      } else if (name == "modelsReply") {
        script.models_reply = reply_from_json(value, "modelsReply");
      } else if (name == "chatReply") {
        script.chat_reply = reply_from_json(value, "chatReply");
      } else {
        throw std::runtime_error("unknown key \"" + name + "\"");
      }
    }
    return script;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string answer_from_sources(std::string_view input) {
  // Invalid UTF-8 is converted first, so the splitting and quoting below work on valid text.
  const std::string text = text::lossy_utf8(input);
  const auto lines = lines_of(text);
  std::string question;
  std::vector<Source> sources;
  bool in_sources = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The question is the trimmed line after the marker, if such a line exists; a later marker
    // overrides it. After "FONTI LOCALI:", the marker is only source content.
    if (!in_sources && line == "DOMANDA ATTUALE:" && i + 1 < lines.size()) {
      question = text::trim(lines[i + 1]);
    } else if (!in_sources && line == "FONTI LOCALI:") {
      in_sources = true;
    } else if (in_sources) {
      // Every line after "FONTI LOCALI:" is either a header or content for the latest source;
      // lines before the first header are dropped. Lines are joined with single spaces, and the
      // trim below removes any trailing space left by empty lines.
      if (auto header = source_header(line)) {
        sources.push_back(std::move(*header));
      } else if (!sources.empty()) {
        auto& content = sources.back().content;
        if (!content.empty()) content += ' ';
        content += line;
      }
    }
  }
  // Without a single source header, the answer is a fixed refusal, even when a question was found.
  if (sources.empty()) return "Le fonti locali non bastano per rispondere a questa domanda.";

  std::string answer = "Ecco che cosa dicono le fonti locali";
  if (!question.empty()) answer += " su «" + question + "»";
  answer += ":";
  for (const auto& source : sources) {
    const std::string content = text::trim(source.content);
    // Cutting counts code points, so a multibyte character is never split; a byte size shorter
    // than the content's means something was cut. For example, 250 code points become the first
    // 200 plus "…".
    std::string quote = text::take_code_points(content, quote_limit);
    if (quote.size() < content.size()) quote += "…";
    // Source 3 named "contratto.pdf, pagina 7" gives "- contratto.pdf, pagina 7: «…» [Fonte 3]".
    answer += "\n- " + source.name + ": «" + quote + "» [Fonte " + source.number + "]";
  }
  return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// Counts repeated headers, so tests can check that a header was sent exactly once.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [key, value] : headers) count += equal_ignoring_case(key, name) ? 1 : 0;
  return count;
}

// ---- Server ----

Server::Server(Script script) : http_(std::make_unique<httplib::Server>()), script_(std::move(script)) {
  // Routes are installed before start(), so they exist before any request can arrive.
  install_routes();
}

// The destructor stops the server, so the serving thread is joined before http_ is destroyed.
Server::~Server() { stop(); }

std::expected<int, std::string> Server::start(int port) {
  // A second start() while serving returns the bound port. After stop(), the thread is no longer
  // joinable, so stopping_ is what refuses a restart.
  if (thread_.joinable()) return port_;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::unexpected(std::string("a stopped stand-in does not start again"));
  }
  // Loopback only: the stand-in must never be reachable from another machine.
  const int bound = port == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = bound;
  // The flag is shared with the thread, so the wait loop below also ends when listen_after_bind
  // returns without ever running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    http_->listen_after_bind();
    ended->store(true);
  });
  // httplib's stop() does nothing until the serving loop has marked itself running, so a
  // stop() right after start() would leave the thread in accept() for ever.
  while (!http_->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock before notifying, so a wait() that checks its predicate
    // cannot miss the change. A second call finds the thread already joined.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

// The port is 0 until start() succeeds.
std::string Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes effect for requests that arrive later; requests in progress keep the copy they took on
// arrival.
void Server::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// Returned by copy, so a route uses one consistent script without holding the lock through its
// waits.
Script Server::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Server::on_answer(std::function<void(const std::string&, const std::string&, int)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Server::record(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

bool Server::wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Returns true after the full duration and false once stopping_ is true. Because the predicate
  // is checked first, a zero duration returns true at once unless already stopping.
  return !stopping_changed_.wait_for(lock, duration, [this] { return stopping_; });
}

void Server::install_routes() {
  // With no stall, the body is set whole. Otherwise a chunked provider lets the status and headers
  // go out first; it then waits and writes the body in one piece. If stop() cuts the stall short,
  // the provider returns false and writes no body.
  const auto send = [this](httplib::Response& response, const Reply& reply) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.body_stall.count() == 0) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    response.set_chunked_content_provider(
        reply.content_type, [this, body = reply.body, stall = reply.body_stall](std::size_t, httplib::DataSink& sink) {
          if (!wait(stall)) return false;
          if (!body.empty()) sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
  };
  const auto text = [send](httplib::Response& response, int status, std::string body) {
    send(response, Reply{status, std::move(body), "text/plain; charset=utf-8", {}, {}});
  };

  // Every route starts alike: record, wait if scripted, check the token.
  using Route = std::function<void(const httplib::Request&, httplib::Response&, const Script&)>;
  // The request is recorded first, so even refused requests appear in the log. The token must
  // arrive in exactly one Authorization header, so a duplicate header gets 401 even when one copy
  // matches. The listener is copied under the lock but called outside it, so it may call back into
  // the Server.
  const auto route = [this, text](Route body) {
    return [this, text, body](const httplib::Request& request, httplib::Response& response) {
      record(recorded(request));
      const Script current = script();
      // A stop during the delay answers 503 and returns before the listener is called, so these
      // replies are not reported.
      if (!wait(current.delay)) {
        text(response, 503, "stopping");
        return;
      }
      if (current.token && (request.get_header_value_count("Authorization") != 1 ||
                            request.get_header_value("Authorization") != "Bearer " + *current.token)) {
        text(response, 401, "Invalid or missing API token");
      } else {
        body(request, response, current);
      }
      std::function<void(const std::string&, const std::string&, int)> listener;
      {
        std::lock_guard lock(mutex_);
        listener = listener_;
      }
      if (listener) listener(request.method, request.path, response.status);
    };
  };

  // A fixed reply takes precedence; otherwise script.models is wrapped in {"models": …} as given,
  // even if it is not an array.
  http_->Get("/api/v1/models", route([send](const httplib::Request&, httplib::Response& response, const Script& script) {
    if (script.models_reply) {
      send(response, *script.models_reply);
      return;
    }
    Json body = Json::object();
    body["models"] = script.models;
    send(response, Reply{200, body.dump(), "application/json", {}, {}});
  }));

  http_->Post("/api/v1/chat", route([this, send, text](const httplib::Request& request, httplib::Response& response,
                                                       const Script& script) {
    // A fixed chat reply skips chat_delay and all validation of the request body.
    if (script.chat_reply) {
      send(response, *script.chat_reply);
      return;
    }
    if (!wait(script.chat_delay)) {
      text(response, 503, "stopping");
      return;
    }
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      text(response, 400, "Invalid request body: expected a JSON object");
      return;
    }
    const auto input = body.find("input");
    const auto model = body.find("model");
    if (input == body.end() || !input->is_string() || model == body.end() || !model->is_string()) {
      text(response, 400, "Invalid request body: \"input\" and \"model\" must be strings");
      return;
    }
    bool known = false;
    // A model is known only if models is an array holding an object whose type is "llm" and whose
    // key equals the requested model.
    if (script.models.is_array()) {
      for (const Json& entry : script.models) {
        known = known || (entry.is_object() && entry.value("type", Json()) == "llm" && entry.value("key", Json()) == *model);
      }
    }
    if (!known) {
      text(response, 404, "Model not found");
      return;
    }
    // The counter is static, so it is shared by every Server in the process and ids never repeat
    // between servers. It is atomic because requests are served on several threads.
    static std::atomic<unsigned> next_id{1};
    Json output = Json::array();
    if (script.reasoning) {
      output.push_back(Json{{"type", "reasoning"}, {"content", "Cerco la risposta nelle fonti numerate del prompt."}});
    }
    const std::string answer = answer_from_sources(input->get<std::string>());
    output.push_back(Json{{"type", "message"}, {"content", answer}});
    Json reply = Json::object();
    reply["model_instance_id"] = *model;
    reply["output"] = std::move(output);
    // The token counts are rough estimates: code points divided by 4 with integer division, so 10
    // code points count as 2.
    reply["stats"] = Json{{"input_tokens", text::code_point_count(input->get<std::string>()) / 4},
                          {"total_output_tokens", text::code_point_count(answer) / 4}};
    reply["response_id"] = "resp_standin_" + std::to_string(next_id++);
    send(response, Reply{200, reply.dump(), "application/json", {}, {}});
  }));

  // Anything else is recorded too, then refused like an unknown route.
  const auto unknown = route([text](const httplib::Request&, httplib::Response& response, const Script&) {
    text(response, 404, "Not Found");
  });
  // Registered after the two specific routes, so it catches only GET and POST requests to any
  // other path; other methods are not caught.
  http_->Get(".*", unknown);
  http_->Post(".*", unknown);
}

}  // namespace corvia::lm_standin
