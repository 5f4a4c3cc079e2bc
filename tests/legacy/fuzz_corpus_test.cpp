// Replays fuzz/legacy/corpus (the seeds and what fuzz-legacy found) through the properties the
// fuzzer checks, so that a fixed fault stays covered in ordinary builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/legacy/legacy_invariants.hpp"

TEST(FuzzCorpus, LegacyReadersKeepTheirProperties) {
  const auto corpus = std::filesystem::path(CORVIA_SOURCE_DIR) / "fuzz" / "legacy" / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (const auto broken = corvia::fuzz::check_legacy_invariants(input)) {
      ADD_FAILURE() << entry.path().filename().string() << ": " << *broken;
    }
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}
