// Replays the URL fuzzer's corpus (its seeds and every input it has found) through the same
// properties the fuzzer checks, so a fixed crash or a guard regression stays covered in
// ordinary builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../fuzz/url/url_invariants.hpp"

namespace {

TEST(UrlFuzzCorpus, EveryInputKeepsTheParserInvariants) {
  const auto corpus = std::filesystem::path(CORVIA_SOURCE_DIR) / "fuzz" / "url" / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (const auto broken = corvia::fuzz::check_url_invariants(input)) {
      ADD_FAILURE() << entry.path().filename() << ": " << *broken;
    }
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "empty corpus in " << corpus;
}

// The textual check is what catches a guard that accepts too much, so it must itself refuse.
TEST(UrlFuzzCorpus, LoopbackShapeCheckRefusesOtherHosts) {
  using corvia::fuzz::looks_like_loopback_base;
  for (const char* href : {"http://localhost/", "http://localhost:1234/", "http://127.0.0.1/",
                           "http://127.10.0.200:8/", "http://[::1]/", "http://[::1]:1234/"}) {
    EXPECT_TRUE(looks_like_loopback_base(href)) << href;
  }
  for (const char* href :
       {"https://localhost/", "http://localhost", "http://localhost./", "http://128.0.0.1/",
        "http://127.0.0.1.evil/", "http://127.0.0/", "http://[::2]/", "http://u@localhost/",
        "http://localhost:123456/", "http://localhost:/", "http://evil.com/x/localhost/"}) {
    EXPECT_FALSE(looks_like_loopback_base(href)) << href;
  }
}

}  // namespace
