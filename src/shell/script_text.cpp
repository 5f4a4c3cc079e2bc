/*
 * Writes text as JavaScript string literals of ASCII characters only, and builds the two texts the
 * page receives: a command's reply and an event script. script_string decodes to code points after
 * invalid UTF-8 is replaced, then escapes each one. reply_text re-reads the command's JSON and
 * writes it again as ASCII with markup characters escaped.
 */
#include "shell/script_text.hpp"

#include <cstdio>

#include "util/text.hpp"

namespace corvia::shell {
namespace {

void append_unicode_escape(std::string& out, unsigned unit) {
  char buffer[8];
  // Only the low 16 bits are written, so each escape is exactly four hex digits.
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  out += buffer;
}

}  // namespace

std::string script_string(std::string_view text) {
  const std::u32string code_points = text::to_code_points(text::lossy_utf8(text));
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char32_t c : code_points) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        // Line and paragraph separators (U+2028, U+2029) fall in 0x7F..0xFFFF and are escaped
        // here.
        if (c < 0x20 || c == U'<' || c == U'>' || c == U'&' || c == U'\'' || (c >= 0x7F && c <= 0xFFFF)) {
          append_unicode_escape(out, static_cast<unsigned>(c));
        } else if (c > 0xFFFF) {
          // A surrogate pair, e.g. U+1F600: v = 0xF600, high 0xD800+0x3D = 0xD83D, low
          // 0xDC00+0x200 = 0xDE00.
          const char32_t v = c - 0x10000;
          append_unicode_escape(out, 0xD800u + static_cast<unsigned>(v >> 10));
          append_unicode_escape(out, 0xDC00u + static_cast<unsigned>(v & 0x3FF));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string reply_text(const app::CommandResult& result) {
  if (!result) return "{\"ok\":false,\"error\":" + script_string(result.error()) + "}";
  Json value;
  try {
    value = Json::parse(text::lossy_utf8(result->text));
  } catch (const std::exception& e) {
    return "{\"ok\":false,\"error\":" + script_string(std::string("risultato non valido: ") + e.what()) + "}";
  }
  // ensure_ascii, and the markup characters escaped too: the reply is held to the same
  // rule as event scripts. Outside strings JSON has none of them, so the swap is safe.
  std::string out = "{\"ok\":true,\"value\":";
  for (const char c : value.dump(-1, ' ', true, Json::error_handler_t::replace)) {
    if (c == '<' || c == '>' || c == '&' || c == '\'') {
      append_unicode_escape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "}";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload arrives as a string literal, not as an object, so the page parses it itself.
  return "window.__corvia&&window.__corvia.emit(" + script_string(event) + "," + script_string(payload_json) + ");";
}

}  // namespace corvia::shell
