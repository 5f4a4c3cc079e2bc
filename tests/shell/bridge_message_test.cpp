// Messages from the page are read without trusting them; only our key opens the channel.
#include <gtest/gtest.h>

#include <set>

#include "shell/bridge_message.hpp"
#include "shell/policy.hpp"

namespace corvia::shell {
namespace {

// A 32-character lowercase hex key, the same shape new_launch_key produces below; messages are
// compared against it in full.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// A message counts only with the exact key, a string kind that is known, and for commands a string
// name; anything else, including text that is not a JSON object, comes back as Dropped.
TEST(ReadMessage, DropsAnythingWithoutThisLaunchesKey) {
  const std::string cases[] = {
      "",
      "non json",
      "[]",
      "\"stringa\"",
      "null",
      R"({"kind":"command","name":"list_wikis","args":{}})",
      R"({"key":"0123456789abcdef0123456789abcdee","kind":"command","name":"list_wikis"})",
      R"({"key":"0123456789abcdef0123456789abcdef0","kind":"command","name":"list_wikis"})",
      R"({"key":"0123456789abcdef","kind":"command","name":"list_wikis"})",
      R"({"key":12,"kind":"command","name":"list_wikis"})",
      R"({"key":"0123456789abcdef0123456789abcdef","kind":"other"})",
      R"({"key":"0123456789abcdef0123456789abcdef"})",
      R"({"key":"0123456789abcdef0123456789abcdef","kind":"command"})",
      R"({"key":"0123456789abcdef0123456789abcdef","kind":"command","name":5})",
  };
  // Three key cases differ from kKey only in the last character, by one extra character, or by
  // being half its length, so a comparison of part of the key would let one through.
  for (const auto& text : cases) {
    EXPECT_TRUE(std::holds_alternative<Dropped>(read_message(text, kKey))) << text;
  }
  // No key configured: nothing gets through, not even a message with an empty key.
  EXPECT_TRUE(std::holds_alternative<Dropped>(read_message(R"({"key":"","kind":"command","name":"x"})", "")));
}

// A matching key with kind "command" yields a CommandCall holding name and args; kind "dialog"
// yields a DialogCall holding the options as raw JSON.
TEST(ReadMessage, ReadsCommandsAndDialogCalls) {
  const auto command = read_message(
      R"({"key":"0123456789abcdef0123456789abcdef","kind":"command","name":"chat_history","args":{"wikiId":"3"}})",
      kKey);
  ASSERT_TRUE(std::holds_alternative<CommandCall>(command));
  EXPECT_EQ(std::get<CommandCall>(command).name, "chat_history");
  EXPECT_EQ(std::get<CommandCall>(command).args, (Json{{"wikiId", "3"}}));  // typed by the table, not here

  // With args left out, the call still carries an empty object, so a bare command reads the same
  // as one sent with {}.
  const auto bare = read_message(R"({"key":"0123456789abcdef0123456789abcdef","kind":"command","name":"x"})", kKey);
  EXPECT_EQ(std::get<CommandCall>(bare).args, Json::object());

  const auto dialog =
      read_message(R"({"key":"0123456789abcdef0123456789abcdef","kind":"dialog","options":{"multiple":true}})", kKey);
  ASSERT_TRUE(std::holds_alternative<DialogCall>(dialog));
  // The options are not checked at this stage; read_dialog_options validates them separately.
  EXPECT_EQ(std::get<DialogCall>(dialog).options, (Json{{"multiple", true}}));
}

// An empty object leaves every flag false, every optional string absent and filters empty; the
// full case sets every recognised key and must come back unchanged through to_json.
TEST(DialogOptions, DefaultsAndEveryOption) {
  const auto empty = read_dialog_options(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->directory);
  EXPECT_FALSE(empty->multiple);
  EXPECT_FALSE(empty->title);
  EXPECT_FALSE(empty->default_path);
  EXPECT_FALSE(empty->can_create_directories);
  EXPECT_TRUE(empty->filters.empty());

  const Json full = {{"directory", false},
                     {"multiple", true},
                     {"title", "Scegli i documenti"},
                     {"filters", Json::array({{{"name", "Documenti"}, {"extensions", {"pdf", "md"}}}})},
                     {"defaultPath", "/home/a"},
                     {"canCreateDirectories", false}};
  const auto read = read_dialog_options(full);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(to_json(*read), full);  // recorded for tests exactly as passed
}

// Each wrong type is refused with a message naming the key and the type it needs, and the message
// is compared word for word; a filter without extensions and a filter with a non-string extension
// are caught separately.
TEST(DialogOptions, RefusesMistypedOptionsNamingThem) {
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "opzioni della finestra di dialogo non valide: serve un oggetto"},
      {{{"directory", "sì"}}, "opzioni della finestra di dialogo non valide: `directory` deve essere un booleano"},
      {{{"multiple", 1}}, "opzioni della finestra di dialogo non valide: `multiple` deve essere un booleano"},
      {{{"title", 7}}, "opzioni della finestra di dialogo non valide: `title` deve essere una stringa"},
      {{{"defaultPath", Json::array()}}, "opzioni della finestra di dialogo non valide: `defaultPath` deve essere una stringa"},
      {{{"canCreateDirectories", "no"}},
       "opzioni della finestra di dialogo non valide: `canCreateDirectories` deve essere un booleano"},
      {{{"filters", "pdf"}}, "opzioni della finestra di dialogo non valide: `filters` deve essere un array"},
      {{{"filters", Json::array({{{"name", "x"}}})}},
       "opzioni della finestra di dialogo non valide: `filters` deve contenere oggetti con `name` ed `extensions`"},
      {{{"filters", Json::array({{{"name", "x"}, {"extensions", {1}}}})}},
       "opzioni della finestra di dialogo non valide: `filters` ha un'estensione che non è una stringa"},
  };
  for (const auto& [options, message] : cases) {
    const auto read = read_dialog_options(options);
    // Stops at the first option set wrongly accepted and prints it with dump, before error() is
    // read.
    ASSERT_FALSE(read) << options.dump();
    EXPECT_EQ(read.error(), message);
  }
  // null counts as not given.
  EXPECT_TRUE(read_dialog_options({{"title", nullptr}, {"directory", nullptr}}));
}

// The answer depends on both the count and the multiple flag: no paths gives null either way,
// while one path is a bare string for a single choice but a one-element array when multiple is
// set.
TEST(DialogAnswer, NothingOnePathOrAList) {
  DialogOptions one;
  DialogOptions several;
  several.multiple = true;
  EXPECT_EQ(dialog_answer(one, {}), Json(nullptr));
  EXPECT_EQ(dialog_answer(several, {}), Json(nullptr));
  EXPECT_EQ(dialog_answer(one, {"/a"}), Json("/a"));
  EXPECT_EQ(dialog_answer(several, {"/a"}), Json::array({"/a"}));
  EXPECT_EQ(dialog_answer(several, {"/a", "/b"}), Json::array({"/a", "/b"}));
}

// Twenty keys are drawn; each must be 32 lowercase hex characters, and the set must end with
// twenty entries, so any repeat within the run fails.
TEST(LaunchKey, IsFreshHexEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    const std::string key = new_launch_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 20u);
}

TEST(AppUri, OnlyOurSchemeAndHost) {
  const std::pair<std::string_view, bool> cases[] = {
      {"corvia://app/index.html", true},
      {"corvia://app", true},
      {"corvia://app/", true},
      {"corvia://app?x", true},
      {"corvia://app#top", true},
      {"CORVIA://app/index.html", true},
      {"corvia://apps/index.html", false},
      {"corvia://app.evil/index.html", false},
      {"corvia://app:80/index.html", false},
      {"corvia://app@evil/index.html", false},
      {"corvia://other/index.html", false},
      {"corvia:app/index.html", false},
      {"http://app/index.html", false},
      {"https://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_uri(uri), expected) << uri;
  // app_uri_path gives "/" for the bare host, drops the query and fragment, and returns empty for
  // an address outside the app.
  EXPECT_EQ(app_uri_path("corvia://app"), "/");
  EXPECT_EQ(app_uri_path("corvia://app/assets/a.js?v=1#x"), "/assets/a.js");
  EXPECT_EQ(app_uri_path("http://app/assets/a.js"), "");
}

}  // namespace
}  // namespace corvia::shell
