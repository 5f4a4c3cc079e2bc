#pragma once
// The conversation records that cross the command interface, are stored in chat_turns
// and kept by the page. Their JSON key order is fixed.
//
// One reader and one writer serve every use: the command arguments, the stored
// answer_json and the replies. Histories run to thousands of turns and megabytes of
// JSON, and chat_history blocks the window while it runs, so both work on text directly
// (simdjson to read, a plain appender to write) rather than through a JSON tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace corvia::database {

struct Citation {
  std::string document_name;
  std::string document_path;
  std::optional<std::int64_t> page;
  std::optional<std::string> section;
  std::string excerpt;
  std::optional<std::string> wiki_path;
  bool operator==(const Citation&) const = default;
};

struct ChatAnswer {
  std::string answer;
  std::vector<Citation> citations;
  bool insufficient_sources = false;
  bool operator==(const ChatAnswer&) const = default;
};

struct ChatTurn {
  std::string id;
  std::string question;
  std::optional<ChatAnswer> answer;
  std::optional<std::string> error;
  std::string created_at;
  bool operator==(const ChatTurn&) const = default;
};

// Compact JSON (no white space, keys in the fixed order). Fails when a text is not valid
// UTF-8; the error describes it.
[[nodiscard]] std::expected<std::string, std::string> chat_answer_json(const ChatAnswer& answer);
[[nodiscard]] std::expected<void, std::string> append_json(std::string& out, const ChatAnswer& answer);
[[nodiscard]] std::expected<void, std::string> append_json(std::string& out, const ChatTurn& turn);
// A JSON string literal, quotes included. Input must be valid UTF-8.
void append_json_string(std::string& out, std::string_view value);

// Readers check every required key and type; the error text says what is wrong.
[[nodiscard]] std::expected<ChatAnswer, std::string> chat_answer_from_json(std::string_view json_text);
[[nodiscard]] std::expected<ChatTurn, std::string> chat_turn_from_json(std::string_view json_text);
// Checks a stored answer without copying it: true when it is valid and its keys are
// exactly the fixed ones in the fixed order (the text can then be sent on as it is),
// false when it is valid but shaped otherwise.
[[nodiscard]] std::expected<bool, std::string> check_chat_answer_json(std::string_view json_text);
[[nodiscard]] std::expected<ChatTurn, std::string> chat_turn_from_value(const Json& value);

}  // namespace corvia::database
