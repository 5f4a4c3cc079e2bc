#include "support/cli_runner.hpp"

#include "system/process.hpp"

namespace corvia::testing {

std::filesystem::path program_path() { return std::filesystem::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai"; }

CliRun run_cli(const std::filesystem::path& data_home, const std::vector<std::string>& arguments) {
  system::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=" + data_home.string()};
  auto result = system::run_process(program_path().string(), arguments, options);
  if (!result) return CliRun{-1, "", "cannot start: " + result.error().message()};
  return CliRun{result->signal ? 128 + result->signal : result->exit_code, result->standard_output,
                result->standard_error};
}

}  // namespace corvia::testing
