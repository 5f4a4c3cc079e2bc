#pragma once
// The models LM Studio knows about, as the user interface receives them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm_studio/lm_error.hpp"
#include "util/json.hpp"

namespace corvia::lm_studio {

struct LmModel {
  std::string key;
  std::string display_name;
  std::string model_type;
  std::optional<std::string> quantization;
  std::optional<std::string> params;
  std::uint64_t size_bytes = 0;
  bool loaded = false;

  bool operator==(const LmModel&) const = default;
};

// {"key", "displayName", "modelType", "quantization", "params", "sizeBytes", "loaded"}.
[[nodiscard]] Json to_json(const LmModel& model);
[[nodiscard]] Json to_json(const std::vector<LmModel>& models);

// Reads the body of GET api/v1/models. All or nothing: one entry that breaks the rules
// fails the whole reply, with a description naming the entry and the key.
[[nodiscard]] std::expected<std::vector<LmModel>, std::string> read_models_reply(std::string_view body);

inline constexpr std::chrono::seconds models_timeout{10};

// Every model of the server, in the server's order, nothing filtered or merged.
[[nodiscard]] std::expected<std::vector<LmModel>, LmError> list_models(
    std::string_view endpoint, std::optional<std::string_view> token,
    std::chrono::nanoseconds timeout = models_timeout);

}  // namespace corvia::lm_studio
