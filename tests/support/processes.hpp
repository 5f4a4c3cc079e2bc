#pragma once

// The machine's live processes, read from /proc: for tests that check which children a
// program leaves running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvia::testing {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // the command name as /proc/<pid>/stat gives it
};

// Every process that is not a zombie; processes that end while the table is read are left out.
std::vector<ProcessEntry> live_processes();

// The OCR helpers (corvia-ocr, or its development copy) whose parent is `parent`.
std::vector<pid_t> ocr_helpers_of(pid_t parent);

// The state letter /proc gives process `pid` ('R', 'S', 'Z' for a zombie nobody reaped…),
// or none when there is no such process (it ended and was reaped).
std::optional<char> process_state(pid_t pid);

// Waits up to `limit` for process `pid` to be gone from the table, zombie included.
bool wait_until_reaped(pid_t pid, std::chrono::milliseconds limit);

// Reads a process id a test's child wrote into `file`, waiting up to `limit` for it.
std::optional<pid_t> read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace corvia::testing
