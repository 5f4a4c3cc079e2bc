// Text that crosses into the page: every event payload is pasted into script source, so the
// literal must be inert whatever the core put in it.
#include <gtest/gtest.h>

#include <string>

#include "shell/script_text.hpp"
#include "util/json.hpp"

namespace corvia::shell {
namespace {

bool ascii_without_markup(const std::string& text) {
  for (const unsigned char c : text) {
    if (c >= 0x80 || c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'') return false;
  }
  return true;
}

TEST(ScriptString, EscapesEverythingThatCouldEndTheLiteralOrTheScript) {
  struct Case {
    std::string input;
    std::string literal;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"semplice", "\"semplice\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"</script><script>alert(1)</script>", "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
      {"riga\u2028paragrafo\u2029", "\"riga\\u2028paragrafo\\u2029\""},
      {"'&'", "\"\\u0027\\u0026\\u0027\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x7f", "\"\\u007f\""},
      {"città", "\"citt\\u00e0\""},
      {"\xF0\x9F\x93\x84", "\"\\ud83d\\udcc4\""},  // U+1F4C4 as a surrogate pair
      {"ok\xFF\xFEok", "\"ok\\ufffd\\ufffdok\""},  // invalid UTF-8 becomes U+FFFD
      {"\xC3", "\"\\ufffd\""},                     // a sequence cut short
      {"${x}`", "\"${x}`\""},                      // not a template literal: inert as is
  };
  for (const auto& c : cases) {
    const std::string literal = script_string(c.input);
    EXPECT_EQ(literal, c.literal) << c.input;
    EXPECT_TRUE(ascii_without_markup(literal)) << literal;
  }
}

TEST(ScriptString, IsValidJsonThatReadsBackAsTheText) {
  const std::string texts[] = {"</script>\"'\\", "\u2028\u2029", "città 📄", std::string("\x01\x1f", 2)};
  for (const auto& text : texts) {
    EXPECT_EQ(Json::parse(script_string(text)).get<std::string>(), text);
  }
  EXPECT_EQ(Json::parse(script_string("a\xFF")).get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(ReplyText, WrapsResultsAndErrorsAsPureAsciiJson) {
  const std::string ok = reply_text(app::JsonText{R"({"name":"</script>\u2028","n":1})"});
  EXPECT_TRUE(ascii_without_markup(ok)) << ok;
  const Json read = Json::parse(ok);
  EXPECT_EQ(read["ok"], true);
  EXPECT_EQ(read["value"]["name"], "</script>\u2028");
  EXPECT_EQ(read["value"]["n"], 1);

  const std::string error = reply_text(std::unexpected(std::string("Wiki non trovata: \"x\"\xFF")));
  EXPECT_TRUE(ascii_without_markup(error)) << error;
  EXPECT_EQ(Json::parse(error), (Json{{"ok", false}, {"error", "Wiki non trovata: \"x\"\xEF\xBF\xBD"}}));

  EXPECT_EQ(Json::parse(reply_text(app::JsonText{"null"})), (Json{{"ok", true}, {"value", nullptr}}));
}

TEST(ReplyText, ResultTextWithInvalidUtf8OrBrokenJsonStillGivesValidJson) {
  // A result string holding bytes that are not UTF-8 (a file name read from disk).
  const Json with_bad_bytes = Json::parse(reply_text(app::JsonText{"[\"a\xFF\xFE\"]"}));
  EXPECT_EQ(with_bad_bytes["value"][0], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // A result that is not JSON at all never reaches the page as a value.
  const Json broken = Json::parse(reply_text(app::JsonText{"{\"a\":"}));
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("risultato non valido: "));
}

TEST(EventScript, PassesNameAndPayloadAsStringLiterals) {
  const Json payload = {{"phase", "indexing"}, {"currentFile", "</script><b>\u2028.pdf"}};
  const std::string script = event_script("import-progress", payload.dump());
  EXPECT_TRUE(script.starts_with("window.__corvia&&window.__corvia.emit(\"import-progress\",\"")) << script;
  EXPECT_TRUE(script.ends_with("\");"));
  EXPECT_TRUE(ascii_without_markup(script.substr(0, script.find("&&")) + script.substr(script.find("&&") + 2)));
  // The payload literal parses back to the JSON text, which parses back to the payload.
  const auto open = script.find(",\"");
  const std::string literal = script.substr(open + 1, script.size() - open - 3);
  EXPECT_EQ(Json::parse(Json::parse(literal).get<std::string>()), payload);
}

}  // namespace
}  // namespace corvia::shell
