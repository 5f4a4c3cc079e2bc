// The web-platform-tests URL data: the suite browsers run against the URL Standard,
// replayed through our parser for every case it is meant to handle.

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lm_studio/url.hpp"
#include "util/json.hpp"

namespace {

using corvia::Json;
using corvia::lm_studio::parse_url;
using corvia::lm_studio::Url;

Json load_test_data(std::string_view name) {
  const auto path = std::filesystem::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "url-tests" / name;
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return Json::array();
  }
  return Json::parse(file);
}

// Inputs carry control characters on purpose; show them escaped in failure messages.
std::string visible(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return "«" + out + "»";
}

// The scheme the URL parser will see, found without parsing: the URL Standard first drops
// leading and trailing C0 controls and spaces and every tab and line break, then reads
// ASCII alphanumerics, "+", "-" and "." up to the first ":" (the first being a letter).
// Selecting cases by this rule, not by their expected "protocol", is what brings in the
// failure cases: they have no protocol, yet their input is an http URL.
std::optional<std::string> scheme_of(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string scheme;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (!scheme.empty() && other))) return std::nullopt;
    scheme += static_cast<char>(alpha ? (c | 0x20) : c);
    if (i + 1 == end) return std::nullopt;  // no ":" at all
  }
  if (scheme.empty()) return std::nullopt;
  return scheme;
}

std::string with_prefix(char prefix, const std::optional<std::string>& part) {
  return part && !part->empty() ? prefix + *part : std::string();
}

struct Tally {
  int ran = 0;
  int matched = 0;
};

// Compares one parsed URL with a test case's expected parts; every mismatch is reported
// with the input so that a failing run names each case by itself.
bool check_case(const Json& expected, std::string_view input) {
  const auto result = parse_url(input);
  const bool want_failure = expected.value("failure", false);
  if (want_failure) {
    if (result) {
      ADD_FAILURE() << visible(input) << " should fail, parsed as " << visible(result->href());
      return false;
    }
    return true;
  }
  if (!result) {
    ADD_FAILURE() << visible(input) << " should parse as " << visible(expected["href"].get<std::string>())
                  << ", failed: " << describe(result.error());
    return false;
  }
  const Url& url = *result;
  const std::string port = url.port ? std::to_string(*url.port) : "";
  const std::pair<const char*, std::string> actual[] = {
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"hostname", url.hostname()},
      {"port", port},
      {"pathname", url.pathname()},
      {"search", with_prefix('?', url.query)},
      {"hash", with_prefix('#', url.fragment)},
      {"href", url.href()},
  };
  bool ok = true;
  for (const auto& [field, value] : actual) {
    const std::string want = expected[field].get<std::string>();
    if (value != want) {
      ADD_FAILURE() << visible(input) << " " << field << ": expected " << visible(want) << ", got "
                    << visible(value);
      ok = false;
    }
  }
  return ok;
}

// Runs every case parsed without a base whose input has one of `schemes`.
Tally run_url_test_data(std::initializer_list<std::string_view> schemes) {
  Tally tally;
  for (const Json& test : load_test_data("urltestdata.json")) {
    if (!test.is_object() || !test.contains("base") || !test["base"].is_null()) continue;
    const std::string input = test["input"].get<std::string>();
    const auto scheme = scheme_of(input);
    if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end()) continue;
    ++tally.ran;
    if (check_case(test, input)) ++tally.matched;
  }
  return tally;
}

TEST(UrlTestData, HttpWithoutBaseMatchesTheStandard) {
  const Tally tally = run_url_test_data({"http"});
  std::cout << "urltestdata.json, http without base: " << tally.ran << " cases, " << tally.matched
            << " matched\n";
  // Guards the selection itself: a renamed field or a moved file must not pass as "no cases".
  EXPECT_GT(tally.ran, 200);
}

// The other special schemes differ from http only in their default port, so their cases
// exercise the same parser paths with more inputs.
TEST(UrlTestData, OtherSpecialSchemesWithoutBaseMatchTheStandard) {
  const Tally tally = run_url_test_data({"https", "ws", "wss", "ftp"});
  std::cout << "urltestdata.json, https/ws/wss/ftp without base: " << tally.ran << " cases, "
            << tally.matched << " matched\n";
  EXPECT_GT(tally.ran, 20);
}

// ICU before Unicode 15.1 carries the older UTS #46 mapping table, still derived from
// IDNA2008's exclusions; the test data follows the newer table. These are all the inputs of
// toascii.json on which the two tables disagree, with what the older table gives (nullopt:
// the host is refused). With a newer ICU the standard's own answer is required instead.
const std::map<std::string, std::optional<std::string>>& legacy_idna_answers() {
  static const std::map<std::string, std::optional<std::string>> answers = {
      // Disallowed in the older table; now ignored, mapped or valid.
      {"look\u180Eout.net", std::nullopt},
      {"look\u206Bout.net", std::nullopt},
      {"\u04C0.com", std::nullopt},
      {"\U0002F868.com", std::nullopt},
      {"\u2183.com", std::nullopt},
      // Capital sharp s now maps to "ß" instead of "ss".
      {"\u1E9E.com", "ss.com"},
      {"\u1E9E.foo.com", "ss.foo.com"},
  };
  return answers;
}

bool icu_has_legacy_idna_table() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  return version[0] < 15 || (version[0] == 15 && version[1] < 1);
}

// Each IDNA case becomes the host of an http URL; a null output means the URL must fail.
TEST(UrlTestData, ToAsciiCasesAsHttpHosts) {
  Tally tally;
  int legacy = 0;
  for (const Json& test : load_test_data("toascii.json")) {
    if (!test.is_object()) continue;
    ++tally.ran;
    const std::string host = test["input"].get<std::string>();
    std::optional<std::string> want;
    if (!test["output"].is_null()) want = test["output"].get<std::string>();
    if (const auto known = legacy_idna_answers().find(host);
        known != legacy_idna_answers().end() && icu_has_legacy_idna_table()) {
      want = known->second;
      ++legacy;
    }
    const std::string input = "http://" + host + "/";
    const auto result = parse_url(input);
    if (!want) {
      if (result) {
        ADD_FAILURE() << visible(input) << " should fail, host " << visible(result->hostname());
        continue;
      }
    } else {
      if (!result) {
        ADD_FAILURE() << visible(input) << " should have host " << visible(*want)
                      << ", failed: " << describe(result.error());
        continue;
      }
      if (result->hostname() != *want || result->pathname() != "/") {
        ADD_FAILURE() << visible(input) << " host: expected " << visible(*want) << ", got "
                      << visible(result->hostname()) << " with path " << visible(result->pathname());
        continue;
      }
    }
    ++tally.matched;
  }
  std::cout << "toascii.json as http hosts: " << tally.ran << " cases, " << tally.matched
            << " matched (" << legacy << " of them checked against ICU's pre-15.1 IDNA table)\n";
  EXPECT_GT(tally.ran, 80);
}

}  // namespace
