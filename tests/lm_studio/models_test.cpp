// The model list: reading the server's catalogue entry by entry, all or nothing.

#include <gtest/gtest.h>

#include "lm_studio/models.hpp"
#include "lm_test_support.hpp"

namespace corvia::lm_studio {
namespace {

using lm_test::ample;
using lm_test::forever;
using lm_test::LoopbackSocket;
using lm_test::quick;
using lm_test::RunningStandin;

TEST(ListModels, DefaultCatalogueInServerOrder) {
  RunningStandin standin;
  const auto models = list_models(standin->endpoint(), std::nullopt, ample);
  ASSERT_TRUE(models.has_value()) << models.error().message();
  // Fields in order: key, display name, type, quantization, params, size in bytes, loaded. The
  // embedding entry has no params, and the second size, 8,070,000,000, does not fit in 32 bits.
  const std::vector<LmModel> expected = {
      {"qwen/qwen3-4b", "Qwen3 4B", "llm", "Q4_K_M", "4B", 2497280256u, true},
      {"google/gemma-3-12b", "Gemma 3 12B", "llm", "Q4_K_M", "12B", 8070000000u, false},
      {"text-embedding-nomic-embed-text-v1.5", "Nomic Embed Text v1.5", "embedding", "Q4_K_M", std::nullopt, 84106624u,
       false},
  };
  EXPECT_EQ(*models, expected);
  // to_json writes camelCase keys in the order shown, not sorted (key comes before displayName),
  // and writes an absent params as null.
  EXPECT_EQ(to_json(*models).dump(),
            R"([{"key":"qwen/qwen3-4b","displayName":"Qwen3 4B","modelType":"llm","quantization":"Q4_K_M",)"
            R"("params":"4B","sizeBytes":2497280256,"loaded":true},)"
            R"({"key":"google/gemma-3-12b","displayName":"Gemma 3 12B","modelType":"llm","quantization":"Q4_K_M",)"
            R"("params":"12B","sizeBytes":8070000000,"loaded":false},)"
            R"({"key":"text-embedding-nomic-embed-text-v1.5","displayName":"Nomic Embed Text v1.5",)"
            R"("modelType":"embedding","quantization":"Q4_K_M","params":null,"sizeBytes":84106624,"loaded":false}])");
  // A single GET to the models path.
  ASSERT_EQ(standin->requests().size(), 1u);
  EXPECT_EQ(standin->requests()[0].method, "GET");
  EXPECT_EQ(standin->requests()[0].path, "/api/v1/models");
}

// One entry as the server would send it, with `change` applied: a key set to a JSON value,
// or removed when the value is absent.
Json entry(std::initializer_list<std::pair<const char*, std::optional<Json>>> changes = {}) {
  // Besides the fields the reader maps, the entry carries publisher, bits_per_weight and
  // max_context_length, which the reader must ignore.
  Json model = {{"type", "llm"},         {"publisher", "acme"},       {"key", "acme/m"},
                {"display_name", "M"},   {"quantization", {{"name", "Q8_0"}, {"bits_per_weight", 8}}},
                {"size_bytes", 1000},    {"params_string", "7B"},     {"loaded_instances", Json::array()},
                {"max_context_length", 4096}};
  // Changes apply in order; an absent value erases the key, which is how the missing-field cases
  // are built.
  for (const auto& [key, value] : changes) {
    if (value) {
      model[key] = *value;
    } else {
      model.erase(key);
    }
  }
  return model;
}

// Each case is a full reply body served over HTTP; either the models read from it or the
// failure, which must be an InvalidResponse.
TEST(ListModels, ReplyReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<LmModel>> models;  // nullopt: the call must fail
  };
  // Wraps the given entries in an object under "models" and serializes it.
  const auto body = [](std::initializer_list<Json> entries) {
    return Json{{"models", Json::array_t(entries)}}.dump();
  };
  // This is what entry() reads as: quantization name Q8_0, params_string 7B, size 1000, and an
  // empty loaded_instances, so loaded is false.
  const LmModel m{"acme/m", "M", "llm", "Q8_0", "7B", 1000, false};
  // Builds the one-model list expected from a changed entry: a copy of m with the matching change
  // applied.
  const auto with = [&](auto change) {
    LmModel copy = m;
    change(copy);
    return std::vector<LmModel>{copy};
  };
  // Quantization may be null, missing or nameless (then absent) but not a string, and params may
  // be null or missing but not a number. loaded is true for a non-empty loaded_instances array and
  // false when the key is missing; null or an object fail. size_bytes must be a plain non-negative
  // integer within 64 bits: 18446744073709551615 passes, one more fails, and so do 1.5e9 and even
  // 1000.0. One bad entry fails the whole list.
  const Case cases[] = {
      {"empty list", R"({"models": []})", std::vector<LmModel>{}},
      {"extra keys everywhere", Json{{"object", "list"}, {"models", {entry()}}}.dump(), std::vector<LmModel>{m}},
      {"quantization null", body({entry({{"quantization", Json(nullptr)}})}),
       with([](LmModel& x) { x.quantization.reset(); })},
      {"quantization without name", body({entry({{"quantization", Json{{"bits_per_weight", 4}}}})}),
       with([](LmModel& x) { x.quantization.reset(); })},
      {"quantization name null", body({entry({{"quantization", Json{{"name", nullptr}}}})}),
       with([](LmModel& x) { x.quantization.reset(); })},
      {"quantization missing", body({entry({{"quantization", std::nullopt}})}),
       with([](LmModel& x) { x.quantization.reset(); })},
      {"params null", body({entry({{"params_string", Json(nullptr)}})}), with([](LmModel& x) { x.params.reset(); })},
      {"params missing", body({entry({{"params_string", std::nullopt}})}), with([](LmModel& x) { x.params.reset(); })},
      {"one loaded instance", body({entry({{"loaded_instances", Json::array({Json::object()})}})}),
       with([](LmModel& x) { x.loaded = true; })},
      {"loaded instances missing", body({entry({{"loaded_instances", std::nullopt}})}), std::vector<LmModel>{m}},
      {"largest size", R"({"models":[{"type":"llm","key":"acme/m","display_name":"M","size_bytes":18446744073709551615}]})",
       std::vector<LmModel>{{"acme/m", "M", "llm", std::nullopt, std::nullopt, 18446744073709551615u, false}}},
      {"order and duplicates kept",
       body({entry({{"key", "b"}}), entry({{"key", "a"}, {"type", "embedding"}}), entry({{"key", "b"}})}),
       std::vector<LmModel>{{"b", "M", "llm", "Q8_0", "7B", 1000, false},
                            {"a", "M", "embedding", "Q8_0", "7B", 1000, false},
                            {"b", "M", "llm", "Q8_0", "7B", 1000, false}}},
      {"size missing", body({entry({{"size_bytes", std::nullopt}})}), std::nullopt},
      {"size with exponent", R"({"models":[{"type":"llm","key":"k","display_name":"d","size_bytes":1.5e9}]})",
       std::nullopt},
      {"size with fraction", R"({"models":[{"type":"llm","key":"k","display_name":"d","size_bytes":1000.0}]})",
       std::nullopt},
      {"size negative", body({entry({{"size_bytes", -1}})}), std::nullopt},
      {"size beyond 64 bits", R"({"models":[{"type":"llm","key":"k","display_name":"d","size_bytes":18446744073709551616}]})",
       std::nullopt},
      {"size as text", body({entry({{"size_bytes", "1000"}})}), std::nullopt},
      {"loaded instances null", body({entry({{"loaded_instances", Json(nullptr)}})}), std::nullopt},
      {"loaded instances object", body({entry({{"loaded_instances", Json::object()}})}), std::nullopt},
      {"key missing", body({entry({{"key", std::nullopt}})}), std::nullopt},
      {"display name null", body({entry({{"display_name", Json(nullptr)}})}), std::nullopt},
      {"type a number", body({entry({{"type", 1}})}), std::nullopt},
      {"quantization a string", body({entry({{"quantization", "Q4"}})}), std::nullopt},
      {"quantization name a number", body({entry({{"quantization", Json{{"name", 4}}}})}), std::nullopt},
      {"params a number", body({entry({{"params_string", 7}})}), std::nullopt},
      {"one bad entry among good ones", body({entry(), entry({{"size_bytes", std::nullopt}}), entry()}), std::nullopt},
      {"entry not an object", body({Json("acme/m")}), std::nullopt},
      {"models missing", R"({"data": []})", std::nullopt},
      {"models null", R"({"models": null})", std::nullopt},
      {"models an object", R"({"models": {}})", std::nullopt},
      {"top level array", R"([{"models": []}])", std::nullopt},
      {"not JSON", "<html>LM Studio</html>", std::nullopt},
      {"truncated JSON", R"({"models": [)", std::nullopt},
      {"empty body", "", std::nullopt},
  };

  // Each case is served as a 200 models reply and read through list_models, so the HTTP handling
  // and the reading are tested together.
  RunningStandin standin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm_standin::Script script;
    script.models_reply = lm_standin::Reply{200, c.body, "application/json", {}, {}};
    standin->set_script(script);
    const auto models = list_models(standin->endpoint(), std::nullopt, ample);
    if (c.models) {
      ASSERT_TRUE(models.has_value()) << models.error().message();
      EXPECT_EQ(*models, *c.models);
    } else {
      ASSERT_FALSE(models.has_value());
      EXPECT_EQ(models.error().kind(), LmError::Kind::InvalidResponse);
      EXPECT_TRUE(models.error().message().starts_with("risposta LM Studio non valida: ")) << models.error().message();
      EXPECT_GT(models.error().detail().size(), 0u);
    }
  }
}

// read_models_reply is called directly to see the detail, which names the zero-based position
// models[1] and the field size_bytes of the second entry.
TEST(ListModels, FailureDescriptionNamesTheEntry) {
  const auto models = read_models_reply(
      R"({"models":[{"type":"llm","key":"a","display_name":"A","size_bytes":1},{"type":"llm","key":"b","display_name":"B","size_bytes":1.5e9}]})");
  ASSERT_FALSE(models.has_value());
  EXPECT_NE(models.error().find("models[1]"), std::string::npos) << models.error();
  EXPECT_NE(models.error().find("size_bytes"), std::string::npos) << models.error();
}

TEST(ListModels, StatusAndTransportFailures) {
  RunningStandin standin;

  lm_standin::Script token;
  // The server now requires the token segreto.
  token.token = "segreto";
  standin->set_script(token);
  auto models = list_models(standin->endpoint(), std::nullopt, ample);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind(), LmError::Kind::Unreachable);
  // Unlike chat, list_models puts no body text after the status phrase.
  EXPECT_EQ(models.error().message(), "LM Studio non risponde: HTTP 401 Unauthorized");
  // A padded token is trimmed and accepted.
  models = list_models(standin->endpoint(), " segreto ", ample);
  EXPECT_TRUE(models.has_value());

  // A failing status ends the call at the status line: a body that never comes is not awaited.
  lm_standin::Script failing;
  failing.models_reply = lm_standin::Reply{500, "boom", "text/plain", {}, forever};
  standin->set_script(failing);
  models = list_models(standin->endpoint(), std::nullopt, ample);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().message(), "LM Studio non risponde: HTTP 500 Internal Server Error");

  // A success whose body never ends runs into the time-out while reading: unreadable body.
  lm_standin::Script stalled;
  // quick ends the read after 300 ms. The kind is InvalidResponse because a status had already
  // come.
  stalled.models_reply = lm_standin::Reply{200, R"({"models": []})", "application/json", {}, forever};
  standin->set_script(stalled);
  models = list_models(standin->endpoint(), std::nullopt, quick);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind(), LmError::Kind::InvalidResponse);
  EXPECT_NE(models.error().message().find("timed out"), std::string::npos) << models.error().message();

  // No status at all within the time-out: unreachable, with the transport's text.
  lm_standin::Script slow;
  slow.delay = forever;
  standin->set_script(slow);
  models = list_models(standin->endpoint(), std::nullopt, quick);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind(), LmError::Kind::Unreachable);
  EXPECT_NE(models.error().message().find("timed out"), std::string::npos) << models.error().message();

  // A bound socket that does not listen refuses the connection.
  LoopbackSocket refusing(false);
  models = list_models(refusing.endpoint(), std::nullopt, ample);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind(), LmError::Kind::Unreachable);
  EXPECT_TRUE(models.error().message().starts_with("LM Studio non risponde: ")) << models.error().message();
  EXPECT_NE(models.error().message().find(std::to_string(refusing.port())), std::string::npos)
      << "libcurl's own description names the port: " << models.error().message();
}

}  // namespace
}  // namespace corvia::lm_studio
