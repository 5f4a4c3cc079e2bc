#pragma once

// The machine's live processes, read from /proc: for tests that check which children a
// program leaves running.

#include <sys/types.h>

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

}  // namespace corvia::testing
