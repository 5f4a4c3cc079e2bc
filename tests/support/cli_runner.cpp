/*
 * Starts the built program as a child process and returns its exit code and both outputs as a
 * CliRun. The first run_cli passes the work to system::run_process and adds only XDG_DATA_HOME.
 * The second spawns the child itself with posix_spawn and builds its whole environment and
 * argument vector. It feeds standard input from a file in a TempDir, sends both outputs to files
 * there, and reads them back once the child has been waited for. Both report a failed start as
 * code -1, with the reason in err.
 */
#include "support/cli_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "support/temp_dir.hpp"
#include "system/process.hpp"

extern char** environ;

namespace corvia::testing {

std::filesystem::path program_path() { return std::filesystem::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai"; }

CliRun run_cli(const std::filesystem::path& data_home, const std::vector<std::string>& arguments) {
  system::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=" + data_home.string()};
  auto result = system::run_process(program_path().string(), arguments, options);
  if (!result) return CliRun{-1, "", "cannot start: " + result.error().message()};
  // A child killed by a signal reports 128 plus the signal number, as a shell does: signal 9 gives
  // 137.
  return CliRun{result->signal ? 128 + result->signal : result->exit_code, result->standard_output,
                result->standard_error};
}

CliRun run_cli(const CliCall& call) {
  // Standard input from a file, the two outputs into files: nothing to pump, nothing to block.
  TempDir streams;
  const auto input = streams.write("stdin", call.standard_input);
  const auto out = streams / "stdout";
  const auto err = streams / "stderr";
  // Keyed by name so that later settings replace earlier ones: first the parent's variables, then
  // XDG_DATA_HOME, then the call's entries, which can override even XDG_DATA_HOME.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // Inherited entries without '=' are dropped.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment["XDG_DATA_HOME"] = call.data_home.string();
  for (const auto& entry : call.environment) {
    const auto equals = entry.find('=');
    // An entry without '=' sets that name to the empty value, so "DEBUG" becomes DEBUG=.
    environment[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  // envp and argv point into these strings' buffers, so the storage must stay alive and unchanged
  // until posix_spawn has returned.
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : environment) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage{program_path().string()};
  argv_storage.insert(argv_storage.end(), call.arguments.begin(), call.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  // posix_spawn needs both vectors to end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0, 1 and 2 are replaced in the child before the program starts. The output files
  // are created or truncated, and only their owner can read them.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] is the full program path. It returns an error
  // number instead of setting errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return CliRun{-1, "", std::string("cannot start: ") + std::strerror(spawned)};
  int status = 0;
  // Waits again whenever a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return CliRun{code, read_file(out), read_file(err)};
}

}  // namespace corvia::testing
