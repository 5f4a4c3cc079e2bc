#pragma once
// The conversation records that cross the command interface, are stored in chat_turns
// and kept by the page. Their JSON key order is fixed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

[[nodiscard]] Json to_json(const Citation& citation);
[[nodiscard]] Json to_json(const ChatAnswer& answer);
[[nodiscard]] Json to_json(const ChatTurn& turn);

// Readers check every required key and type; the error text says what is wrong.
[[nodiscard]] std::expected<Citation, std::string> citation_from_json(const Json& j);
[[nodiscard]] std::expected<ChatAnswer, std::string> chat_answer_from_json(const Json& j);
[[nodiscard]] std::expected<ChatTurn, std::string> chat_turn_from_json(const Json& j);

}  // namespace corvia::database
