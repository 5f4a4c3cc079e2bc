#pragma once
// Text that crosses into the page. Event payloads travel inside script source, so every
// string put there is written as a JavaScript string literal of ASCII characters only:
// quotes, backslashes, '<' '>' '&' (no "</script>"), line and paragraph separators and
// every other non-ASCII code point are escapes, and invalid UTF-8 becomes U+FFFD. The page
// then reads the JSON inside with JSON.parse, never eval.

#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace corvia::shell {

// `text` as a double-quoted JavaScript (and JSON) string literal.
[[nodiscard]] std::string script_string(std::string_view text);

// The reply text of one call: {"ok":true,"value":RESULT} or {"ok":false,"error":"MESSAGE"}.
// The result is the command's JSON text, re-read so that a result with invalid UTF-8 or a
// malformed text can never reach the page as anything but valid JSON.
[[nodiscard]] std::string reply_text(const app::CommandResult& result);

// The script that hands one event to the page's listeners.
[[nodiscard]] std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace corvia::shell
