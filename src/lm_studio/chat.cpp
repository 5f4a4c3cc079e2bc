/*
 * Sends one prompt to the model and returns its answer. chat checks the endpoint, builds a client
 * with the time-out, and posts chat_request_body to api/v1/chat. Transport failures, a stop and
 * statuses outside 2xx become LmError values. A 2xx body goes to read_chat_reply, which collects
 * the text of the "message" items.
 */
#include "lm_studio/chat.hpp"

#include "lm_studio/client.hpp"
#include "lm_studio/endpoint.hpp"
#include "lm_studio/reply_json.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvia::lm_studio {
namespace {

// How much of an error body reaches the user.
constexpr std::size_t error_body_limit = 240;

// Inclusive bounds: 204 counts as success, 300 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string chat_request_body(std::string_view model, std::string_view input) {
  Json body = Json::object();
  body["input"] = text::lossy_utf8(input);
  body["max_output_tokens"] = 480;
  body["model"] = text::lossy_utf8(model);
  body["reasoning"] = "off";
  body["store"] = false;
  body["system_prompt"] = chat_system_prompt;
  body["temperature"] = 0.1;
  return body.dump();
}

std::expected<std::string, LmError> read_chat_reply(std::string_view body) {
  auto reply = parse_reply(body);
  if (!reply) return std::unexpected(LmError::invalid_response(reply.error()));

  std::string answer;
  bool first = true;
  // Items of any other shape are skipped without error; only the final emptiness check rejects the
  // reply.
  if (reply->is_object()) {
    const auto output = reply->find("output");
    if (output != reply->end() && output->is_array()) {
      for (const Json& item : *output) {
        if (!item.is_object()) continue;
        const auto type = item.find("type");
        const auto content = item.find("content");
        if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "message") continue;
        if (content == item.end() || !content->is_string()) continue;
        // The separator goes only between pieces: message items "A" and "B" give "A\nB".
        if (!first) answer += '\n';
        answer += content->get_ref<const std::string&>();
        first = false;
      }
    }
  }
  // Text that is only white space is rejected, but an accepted answer is returned untrimmed.
  if (text::trim(answer).empty()) return std::unexpected(LmError::invalid_response("nessun testo nella risposta"));
  return answer;
}

std::expected<std::string, LmError> chat(std::string_view endpoint, std::optional<std::string_view> token,
                                         std::string_view model, std::string_view input,
                                         std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto base = safe_base_url(endpoint);
  if (!base) return std::unexpected(base.error());
  // A new client for each call, so the time-out covers this one request in full.
  auto http = client(timeout);
  if (!http) return std::unexpected(http.error());

  const Request request =
      authorized(Request::post_json(*base, "api/v1/chat", chat_request_body(model, input)), token);
  // Always reads the body even on an error status, so its start can be shown to the user.
  auto response = http->send(request, BodyWanted::Always, stop);
  // A stop that comes after the reply was read whole changes nothing: the answer is there.
  if (!response && stop.stop_requested()) return std::unexpected(LmError::stopped());
  if (!response) return std::unexpected(LmError::unreachable(response.error()));

  if (!is_success(response->status)) {
    // A body that could not be read whole counts as no body at all.
    const std::string body = response->body_error ? std::string() : text::lossy_utf8(response->body);
    // For example, status 404 with body "model missing" gives "HTTP 404 Not Found: model missing",
    // and longer bodies are cut to 240 code points.
    return std::unexpected(LmError::unreachable("HTTP " + status_text(response->status) + ": " +
                                                text::take_code_points(body, error_body_limit)));
  }
  // The status was 2xx but the body broke off, so the reply cannot be trusted as whole.
  if (response->body_error) return std::unexpected(LmError::invalid_response(*response->body_error));
  return read_chat_reply(response->body);
}

}  // namespace corvia::lm_studio
