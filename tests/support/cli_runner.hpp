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

// A run that also sets more of the environment and answers on standard input.
struct CliCall {
  std::filesystem::path data_home;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value" entries over ours (and over XDG_DATA_HOME)
  std::string standard_input;            // what the program reads; then the end of the input
};
[[nodiscard]] CliRun run_cli(const CliCall& call);

}  // namespace corvia::testing
