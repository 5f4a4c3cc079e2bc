#pragma once
#include <string>
#include <string_view>

namespace corvia::database {

// Prepares a value for a double-quoted YAML scalar: backslashes doubled, double quotes
// escaped, then every line feed turned into one space. Other characters pass unchanged.
[[nodiscard]] inline std::string escape_yaml(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvia::database
