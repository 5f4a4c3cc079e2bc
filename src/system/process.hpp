#pragma once
// Child processes without a shell: the program and each argument reach execvp as they
// are. The only place that spawns, waits for and kills children.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace corvia::system {

// Largest output kept from one stream of a child: room for the text of the largest PDF an
// import reads (100 MB, whose text layer, once decompressed, can be several times that).
inline constexpr std::size_t default_output_limit = 512ull << 20;

// Errors of run_process beyond the system's own (those are std::generic_category values).
enum class ProcessErrc {
  output_too_large = 1,   // a captured stream went past ProcessOptions::output_limit
  invalid_environment,    // an extra environment entry without "="
};
[[nodiscard]] std::error_code make_error_code(ProcessErrc e);

struct ProcessOptions {
  // Capture standard output and error; otherwise the child inherits ours. Standard input is
  // always /dev/null: no child may wait on, or read, the terminal of the application.
  bool capture_output = true;
  // Extra environment entries ("NAME=value") on top of ours; an entry without "=" is refused.
  std::vector<std::string> extra_environment;
  // A child whose standard output or standard error goes past this many bytes is killed and
  // the call fails with ProcessErrc::output_too_large.
  std::size_t output_limit = default_output_limit;
  // A stop request kills the child (SIGKILL) and its process group.
  std::stop_token stop;
  // Killed when still running after this long.
  std::optional<std::chrono::milliseconds> time_limit;
  // An open descriptor of ours that the child receives as descriptor 3 (-1: none). Every
  // other descriptor of ours stays closed to the child, as all are opened close-on-exec.
  int pass_descriptor = -1;
  // More descriptors of ours, received by the child as 4, 5, … in this order (descriptor 3
  // is pass_descriptor's, or none). A child that is told two channels (the OCR helper's tokens
  // and its page reports) gets each on a number of its own.
  std::vector<int> further_descriptors;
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
// for it, children of its own included when they keep its output open. The error is the
// reason the child could not be started (for example ENOENT), an invalid environment entry,
// or output past the limit (the child is killed and reaped first). The stop token and the
// time limit are honoured until the child has been reaped, also after it closed its output.
[[nodiscard]] std::expected<ProcessResult, std::error_code> run_process(const std::string& program,
                                                                        const std::vector<std::string>& arguments,
                                                                        const ProcessOptions& options = {});

// Starts `program` as run_process does, never capturing its output (the child shares our
// standard output and error), and waits for it at most `patience`. The result when it
// ended by then; std::nullopt when it is still running: it is left to run, and a thread of
// its own waits for that child alone (blocking waitpid on its pid, no SIGCHLD handler), so
// the caller's thread is free and the child leaves no zombie when it ends. The stop token
// and the time limit of `options` do not apply: a program left running is not stopped by us.
// The error is the reason the child could not be started.
[[nodiscard]] std::expected<std::optional<ProcessResult>, std::error_code> start_process(
    const std::string& program, const std::vector<std::string>& arguments, std::chrono::milliseconds patience,
    const ProcessOptions& options = {});

}  // namespace corvia::system

template <>
struct std::is_error_code_enum<corvia::system::ProcessErrc> : std::true_type {};
