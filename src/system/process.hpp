#pragma once
// Child processes without a shell: the program and each argument reach execvp as they
// are. The only place that spawns, waits for and kills children.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace corvia::system {

struct ProcessOptions {
  // Capture standard output and error; otherwise the child inherits ours.
  bool capture_output = true;
  // Extra environment entries ("NAME=value") on top of ours.
  std::vector<std::string> extra_environment;
  // A stop request kills the child (SIGKILL) and its process group.
  std::stop_token stop;
  // Killed when still running after this long.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ProcessResult {
  int exit_code = -1;        // the exit status when the child exited normally
  int signal = 0;            // the signal that ended it, 0 when it exited
  bool killed_by_us = false; // stopped through the stop token or the time limit
  std::string standard_output;
  std::string standard_error;
  [[nodiscard]] bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// Starts `program` (looked up in PATH when it holds no "/") with `arguments` and waits
// for it. The error is the reason the child could not be started (for example ENOENT).
[[nodiscard]] std::expected<ProcessResult, std::error_code> run_process(const std::string& program,
                                                                        const std::vector<std::string>& arguments,
                                                                        const ProcessOptions& options = {});

}  // namespace corvia::system
