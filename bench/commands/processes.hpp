#pragma once
// bench-commands processes: the program's commands as whole processes beside sqlite3's.
#include <filesystem>

namespace corvia::bench {

// Runs the rounds on the benchmark's registry (its copy, in a data folder of the run's own) with
// `program`, prints a row per command and the goals; 0, or exits with a message on a failure.
int run_processes(const std::filesystem::path& registry, const std::filesystem::path& program);

}  // namespace corvia::bench
