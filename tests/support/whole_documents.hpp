#pragma once
// The check that an import left only whole documents behind, for the tests that stop, kill or
// starve one part way.
#include <filesystem>

namespace corvia::testing {

// Every stored document of the wiki at `root` has passages in the index and a note whose text
// is the one its passages give; the database is sound and no note's temporary file is left.
// Reports through GoogleTest.
void expect_whole_documents(const std::filesystem::path& root);

}  // namespace corvia::testing
