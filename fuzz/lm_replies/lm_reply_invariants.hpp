#pragma once
// Properties of the readers of LM Studio's replies that every body must keep, whatever the
// bytes: shared by the libFuzzer target and by the test that replays its corpus. Each check
// returns a description of the first broken property, or nothing when all hold.
//
// Besides "never throws" and the shape of a success, the readers are compared with the reply
// rules written out again here in the plainest form, on nlohmann's reading of the body.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lm_studio/chat.hpp"
#include "lm_studio/models.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvia::fuzz {

inline std::optional<Json> json_reading(std::string_view body) {
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// A string member, a missing/null member as nothing, anything else as a broken rule.
struct OptionalText {
  bool ok = true;
  std::optional<std::string> value;
};

inline OptionalText optional_text(const Json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return {};
  if (!object.at(key).is_string()) return {false, std::nullopt};
  return {true, object.at(key).get<std::string>()};
}

// The models of a reply by the documented rules; nothing when a rule is broken.
inline std::optional<std::vector<lm_studio::LmModel>> documented_models(const Json& reply) {
  if (!reply.is_object() || !reply.contains("models") || !reply.at("models").is_array()) return std::nullopt;
  std::vector<lm_studio::LmModel> models;
  for (const Json& entry : reply.at("models")) {
    if (!entry.is_object()) return std::nullopt;
    lm_studio::LmModel model;
    for (const auto& [key, field] : {std::pair{"type", &model.model_type}, std::pair{"key", &model.key},
                                     std::pair{"display_name", &model.display_name}}) {
      if (!entry.contains(key) || !entry.at(key).is_string()) return std::nullopt;
      *field = entry.at(key).get<std::string>();
    }
    if (entry.contains("quantization") && !entry.at("quantization").is_null()) {
      if (!entry.at("quantization").is_object()) return std::nullopt;
      const auto name = optional_text(entry.at("quantization"), "name");
      if (!name.ok) return std::nullopt;
      model.quantization = name.value;
    }
    const auto params = optional_text(entry, "params_string");
    if (!params.ok) return std::nullopt;
    model.params = params.value;
    if (!entry.contains("size_bytes") || !entry.at("size_bytes").is_number_unsigned()) return std::nullopt;
    model.size_bytes = entry.at("size_bytes").get<std::uint64_t>();
    if (entry.contains("loaded_instances")) {
      if (!entry.at("loaded_instances").is_array()) return std::nullopt;
      model.loaded = !entry.at("loaded_instances").empty();
    }
    models.push_back(std::move(model));
  }
  return models;
}

// The reply text by the documented rule: the string contents of the items of "output" whose
// "type" is "message", joined by line feeds.
inline std::string documented_chat_text(const Json& reply) {
  std::string text;
  bool first = true;
  if (!reply.is_object() || !reply.contains("output") || !reply.at("output").is_array()) return text;
  for (const Json& item : reply.at("output")) {
    if (!item.is_object() || !item.contains("type") || item.at("type") != "message") continue;
    if (!item.contains("content") || !item.at("content").is_string()) continue;
    if (!first) text += '\n';
    text += item.at("content").get<std::string>();
    first = false;
  }
  return text;
}

inline std::optional<std::string> check_models_reply(std::string_view body) {
  std::expected<std::vector<lm_studio::LmModel>, std::string> models;
  try {
    models = lm_studio::read_models_reply(body);
  } catch (...) {
    return "read_models_reply threw";
  }
  const auto reply = json_reading(body);
  const auto expected = reply ? documented_models(*reply) : std::nullopt;
  if (!models) {
    if (models.error().empty()) return "models reply refused without a reason";
    if (expected) return "models reply refused though it keeps the rules: " + models.error();
    return std::nullopt;
  }
  if (!expected) return "models reply accepted though it breaks the rules";
  if (*models != *expected) return "models differ from the reply's entries";

  // What the page receives: valid JSON, one object per model, keys in their fixed order.
  std::string dumped;
  try {
    dumped = lm_studio::to_json(*models).dump();
  } catch (const Json::exception& error) {
    return std::string("models cannot be serialised: ") + error.what();
  }
  const auto sent = json_reading(dumped);
  if (!sent || !sent->is_array() || sent->size() != models->size()) return "serialised models are not a JSON array of them";
  for (std::size_t i = 0; i < models->size(); ++i) {
    const Json& object = (*sent)[i];
    const auto& model = (*models)[i];
    std::vector<std::string> keys;
    if (object.is_object()) {
      for (const auto& item : object.items()) keys.push_back(item.key());
    }
    if (keys != std::vector<std::string>{"key", "displayName", "modelType", "quantization", "params", "sizeBytes", "loaded"}) {
      return "serialised model " + std::to_string(i) + " has other keys or another order";
    }
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    if (object["key"] != model.key || object["displayName"] != model.display_name ||
        object["modelType"] != model.model_type || object["quantization"] != text_or_null(model.quantization) ||
        object["params"] != text_or_null(model.params) || !object["sizeBytes"].is_number_unsigned() ||
        object["sizeBytes"].get<std::uint64_t>() != model.size_bytes || object["loaded"] != model.loaded) {
      return "serialised model " + std::to_string(i) + " does not hold its values";
    }
  }
  return std::nullopt;
}

inline std::optional<std::string> check_chat_reply(std::string_view body) {
  std::expected<std::string, lm_studio::LmError> text = std::unexpected(lm_studio::LmError::invalid_endpoint());
  try {
    text = lm_studio::read_chat_reply(body);
  } catch (...) {
    return "read_chat_reply threw";
  }
  const auto reply = json_reading(body);
  const std::string expected = reply ? documented_chat_text(*reply) : std::string();
  const bool usable = !text::trim(expected).empty();
  if (!text) {
    if (text.error().kind() != lm_studio::LmError::Kind::InvalidResponse) return "chat reply refused with another kind";
    if (text.error().detail().empty()) return "chat reply refused without a reason";
    if (usable) return "chat reply refused though it holds text";
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*text)) return "chat reply text is not UTF-8";
  if (text::trim(*text).empty()) return "chat reply accepted with blank text";
  if (*text != expected) return "chat reply text differs from the joined message contents";
  return std::nullopt;
}

inline std::optional<std::string> check_lm_reply_invariants(std::string_view body) {
  if (auto broken = check_models_reply(body)) return broken;
  return check_chat_reply(body);
}

}  // namespace corvia::fuzz
