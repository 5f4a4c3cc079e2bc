#pragma once
// A registry in a temporary folder holding one wiki named "Alfa", for the tests of the
// operations that work on a wiki.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "database/registry.hpp"
#include "support/temp_dir.hpp"

namespace corvia::testing {

class WikiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::initialize_registry(registry()));
    std::filesystem::create_directories(dir_ / "archivio");
    auto wiki = database::create_wiki(registry(), "Alfa", "Italiano", dir_ / "archivio");
    ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
    id_ = wiki->id;
    root_ = wiki->root_path;
  }
  [[nodiscard]] std::filesystem::path registry() const { return dir_ / "registry.sqlite3"; }

  TempDir dir_;
  std::int64_t id_ = 0;
  std::filesystem::path root_;
};

}  // namespace corvia::testing
