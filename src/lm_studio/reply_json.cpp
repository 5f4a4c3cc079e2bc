#include "lm_studio/reply_json.hpp"

namespace corvia::lm_studio {

std::expected<Json, std::string> parse_reply(std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& error) {
    // what() starts with the library's "[json.exception.parse_error.101] " tag, noise to users.
    std::string text = error.what();
    if (text.starts_with("[json.exception.")) {
      if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return std::unexpected(std::move(text));
  }
}

}  // namespace corvia::lm_studio
