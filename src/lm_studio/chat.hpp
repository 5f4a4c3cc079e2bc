#pragma once
// One question to the model: POST api/v1/chat and the reading of its reply.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lm_studio/lm_error.hpp"

namespace corvia::lm_studio {

inline constexpr std::string_view chat_system_prompt =
    "Rispondi solo dalle fonti. Cita [Fonte N]. Se non bastano, dichiaralo. Non inventare.";

inline constexpr std::chrono::seconds chat_timeout{120};

// The exact request body: one compact JSON object with the keys in alphabetical order,
// {"input":…,"max_output_tokens":480,"model":…,"reasoning":"off","store":false,
//  "system_prompt":…,"temperature":0.1}. Broken UTF-8 in the arguments is replaced by U+FFFD.
[[nodiscard]] std::string chat_request_body(std::string_view model, std::string_view input);

// The answer in a 2xx reply body: the string contents of the "output" items whose "type"
// is "message", joined by line feeds and otherwise unchanged. InvalidResponse when the body
// is not JSON or holds no text that is more than white space.
[[nodiscard]] std::expected<std::string, LmError> read_chat_reply(std::string_view body);

// Asks `model` at the endpoint with `input` (the whole prompt text). The reply text, or:
// InvalidEndpoint for a refused endpoint; Unreachable when no answer came (with the
// transport's text) or the status is not 2xx ("HTTP 404 Not Found: " + the first 240
// characters of the body); InvalidResponse when the 2xx body cannot be read or used; Stopped
// when `stop` was requested before the reply was read whole (the request is abandoned at
// once and its connection closed, which is how LM Studio learns to stop generating).
[[nodiscard]] std::expected<std::string, LmError> chat(std::string_view endpoint,
                                                      std::optional<std::string_view> token,
                                                      std::string_view model, std::string_view input,
                                                      std::chrono::nanoseconds timeout = chat_timeout,
                                                      std::stop_token stop = {});

}  // namespace corvia::lm_studio
