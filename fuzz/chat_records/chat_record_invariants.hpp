#pragma once
// Properties of the chat record reader and writer that every input must keep, whatever the
// bytes: shared by the libFuzzer target and by the test that replays its corpus. The check
// returns a description of the first broken property, or nothing when all hold.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "database/chat_types.hpp"
#include "util/json.hpp"

namespace corvia::fuzz {

// nlohmann's reading of a text, as a second opinion on what simdjson accepted.
inline std::optional<Json> nlohmann_reading(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

inline bool has_keys_in_order(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  auto key = keys.begin();
  for (const auto& item : object.items()) {
    if (item.key() != *key++) return false;
  }
  return true;
}

inline std::optional<std::string> check_turn_round_trip(std::string_view input) {
  const auto turn = database::chat_turn_from_json(input);
  if (!turn) {
    if (turn.error().empty()) return "turn refused without a reason";
    return std::nullopt;
  }
  std::string written;
  if (auto ok = database::append_json(written, *turn); !ok) return "turn read back cannot be written: " + ok.error();
  const auto again = database::chat_turn_from_json(written);
  if (!again) return "written turn does not read back: " + again.error();
  if (*again != *turn) return "turn changes when written and read back";
  std::string rewritten;
  if (auto ok = database::append_json(rewritten, *again); !ok || rewritten != written) {
    return "writing a turn is not a fixed point";
  }
  // The page and the command interface read these texts with other parsers: the written
  // form must be plain JSON with the keys in their fixed order.
  const auto tree = nlohmann_reading(written);
  if (!tree) return "written turn is not JSON to nlohmann";
  if (!has_keys_in_order(*tree, {"id", "question", "answer", "error", "createdAt"})) return "turn keys not in order";
  const auto from_tree = database::chat_turn_from_value(*tree);
  if (!from_tree || *from_tree != *turn) return "turn read through a JSON tree differs";
  return std::nullopt;
}

inline std::optional<std::string> check_answer_round_trip(std::string_view input) {
  const auto answer = database::chat_answer_from_json(input);
  const auto checked = database::check_chat_answer_json(input);
  if (answer.has_value() != checked.has_value()) {
    return std::string("reader and checker disagree: reader ") + (answer ? "accepts" : "refuses") + ", checker " +
           (checked ? "accepts" : "refuses");
  }
  if (!answer) {
    if (answer.error() != checked.error()) {
      return "reader and checker give different reasons: " + answer.error() + " / " + checked.error();
    }
    return std::nullopt;
  }
  const auto written = database::chat_answer_json(*answer);
  if (!written) return "answer read back cannot be written: " + written.error();
  const auto again = database::chat_answer_from_json(*written);
  if (!again) return "written answer does not read back: " + again.error();
  if (*again != *answer) return "answer changes when written and read back";
  const auto rechecked = database::check_chat_answer_json(*written);
  if (!rechecked || !*rechecked) return "written answer is not canonical to the checker";
  if (*checked) {
    // A canonical stored answer is sent on as it is instead of being rewritten, so both
    // texts must mean the same JSON, key order included.
    const auto original = nlohmann_reading(input);
    if (!original) return "canonical answer is not JSON to nlohmann";
    const auto rewritten = nlohmann_reading(*written);
    if (!rewritten) return "written answer is not JSON to nlohmann";
    if (*original != *rewritten) return "canonical answer differs from its rewrite: " + rewritten->dump();
  }
  return std::nullopt;
}

inline std::optional<std::string> check_chat_record_invariants(std::string_view input) {
  if (auto broken = check_turn_round_trip(input)) return broken;
  return check_answer_round_trip(input);
}

}  // namespace corvia::fuzz
