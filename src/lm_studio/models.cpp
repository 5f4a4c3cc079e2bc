/*
 * Fetches the model list from the LM Studio server, checks it and turns it into JSON for the user
 * interface. list_models checks the endpoint with safe_base_url, builds a client, sends an
 * authorized GET of api/v1/models and hands the body to read_models_reply. That reader parses the
 * JSON and walks each entry with read_model. read_model's helpers throw a local Fault whose text
 * names the entry and key, such as "models[3].size_bytes: …", and the single catch in
 * read_models_reply turns the first Fault into the error string, so no partial list is returned.
 * to_json renames the fields to camelCase for the interface.
 */
#include "lm_studio/models.hpp"

#include "lm_studio/client.hpp"
#include "lm_studio/endpoint.hpp"
#include "lm_studio/reply_json.hpp"

namespace corvia::lm_studio {
namespace {

// A failed rule, carried up as the description of the reply's fault.
struct Fault {
  std::string text;
};

// Callers only pass values already checked to be objects. An absent key gives nullptr, which the
// callers turn into a missing-field Fault or a nullopt.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// With where "models[2]" and key "key", an absent field throws `models[2]: missing field "key"`,
// and a number in its place throws `models[2].key: expected a string`.
std::string required_string(const Json& entry, const std::string& where, const char* key) {
  const Json* value = member(entry, key);
  if (value == nullptr) throw Fault{where + ": missing field \"" + key + "\""};
  if (!value->is_string()) throw Fault{where + "." + key + ": expected a string"};
  return value->get<std::string>();
}

std::optional<std::string> optional_string(const Json& object, const std::string& where, const char* key) {
  const Json* value = member(object, key);
  // An explicit null is treated the same as an absent key, so both give nullopt.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw Fault{where + "." + key + ": expected a string or null"};
  return value->get<std::string>();
}

LmModel read_model(const Json& entry, const std::string& where) {
  if (!entry.is_object()) throw Fault{where + ": expected an object"};
  LmModel model;
  // Fields are checked in this order, so an entry with several faults reports only the first one
  // met: type before key, key before display_name, and so on down to loaded_instances.
  model.model_type = required_string(entry, where, "type");
  model.key = required_string(entry, where, "key");
  model.display_name = required_string(entry, where, "display_name");

  if (const Json* quantization = member(entry, "quantization"); quantization != nullptr && !quantization->is_null()) {
    if (!quantization->is_object()) throw Fault{where + ".quantization: expected an object or null"};
    model.quantization = optional_string(*quantization, where + ".quantization", "name");
  }
  model.params = optional_string(entry, where, "params_string");

  const Json* size = member(entry, "size_bytes");
  if (size == nullptr) throw Fault{where + ": missing field \"size_bytes\""};
  // The parser keeps integers written without fraction or exponent as unsigned when they
  // fit in 64 bits; 1.5e9, -1 or 2^64 arrive as other number kinds.
  if (!size->is_number_unsigned()) throw Fault{where + ".size_bytes: expected an unsigned 64-bit integer"};
  model.size_bytes = size->get<std::uint64_t>();

  // When loaded_instances is absent, loaded keeps its default of false. When it is present, loaded
  // is true only if the array has at least one element.
  if (const Json* instances = member(entry, "loaded_instances"); instances != nullptr) {
    if (!instances->is_array()) throw Fault{where + ".loaded_instances: expected an array"};
    model.loaded = !instances->empty();
  }
  return model;
}

}  // namespace

Json to_json(const LmModel& model) {
  Json json = Json::object();
  json["key"] = model.key;
  json["displayName"] = model.display_name;
  json["modelType"] = model.model_type;
  json["quantization"] = model.quantization ? Json(*model.quantization) : Json(nullptr);
  json["params"] = model.params ? Json(*model.params) : Json(nullptr);
  json["sizeBytes"] = model.size_bytes;
  json["loaded"] = model.loaded;
  return json;
}

Json to_json(const std::vector<LmModel>& models) {
  Json json = Json::array();
  for (const auto& model : models) json.push_back(to_json(model));
  return json;
}

std::expected<std::vector<LmModel>, std::string> read_models_reply(std::string_view body) {
  auto reply = parse_reply(body);
  if (!reply) return std::unexpected(reply.error());
  try {
    if (!reply->is_object()) throw Fault{"expected a JSON object"};
    const Json* models = member(*reply, "models");
    if (models == nullptr) throw Fault{"missing field \"models\""};
    if (!models->is_array()) throw Fault{"models: expected an array"};
    std::vector<LmModel> result;
    // The index in the where text counts from 0 in the server's order, matching the position in
    // the returned vector.
    result.reserve(models->size());
    for (std::size_t i = 0; i < models->size(); ++i) {
      result.push_back(read_model((*models)[i], "models[" + std::to_string(i) + "]"));
    }
    return result;
  } catch (const Fault& fault) {
    return std::unexpected(fault.text);
  }
}

std::expected<std::vector<LmModel>, LmError> list_models(std::string_view endpoint,
                                                          std::optional<std::string_view> token,
                                                          std::chrono::nanoseconds timeout) {
  auto base = safe_base_url(endpoint);
  if (!base) return std::unexpected(base.error());
  auto http = client(timeout);
  if (!http) return std::unexpected(http.error());

  auto response = http->send(authorized(Request::get(*base, "api/v1/models"), token), BodyWanted::OnSuccess);
  if (!response) return std::unexpected(LmError::unreachable(response.error()));
  // The status is checked before body_error. A non-2xx reply is therefore reported as Unreachable
  // with its status, whatever happened to its body.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(LmError::unreachable("HTTP " + status_text(response->status)));
  }
  if (response->body_error) return std::unexpected(LmError::invalid_response(*response->body_error));
  auto models = read_models_reply(response->body);
  if (!models) return std::unexpected(LmError::invalid_response(models.error()));
  return std::move(*models);
}

}  // namespace corvia::lm_studio
