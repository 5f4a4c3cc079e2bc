#pragma once
// Runs the built corvia-wiki-ai program as a real child process.
#include <filesystem>
#include <string>
#include <vector>

namespace corvia::testing {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

[[nodiscard]] std::filesystem::path program_path();

// Runs the program with XDG_DATA_HOME set to `data_home`.
[[nodiscard]] CliRun run_cli(const std::filesystem::path& data_home, const std::vector<std::string>& arguments);

}  // namespace corvia::testing
