#pragma once
// Parsing a server reply without letting the JSON library's exceptions escape.

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace corvia::lm_studio {

// The parsed reply, or the parser's description of why the text is not JSON
// ("parse error at line 1, column 2: …").
[[nodiscard]] std::expected<Json, std::string> parse_reply(std::string_view body);

}  // namespace corvia::lm_studio
