/*
 * Reads the process table from /proc for tests that check which child processes are running.
 * live_processes parses the stat line of each numeric /proc entry, and ocr_helpers_of filters that
 * list by parent and name prefix. process_state returns the single state letter of one process.
 * wait_until_reaped and read_pid_file poll every 10 ms until their condition holds or a
 * steady-clock deadline passes.
 */
#include "support/processes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvia::testing {

std::vector<ProcessEntry> live_processes() {
  std::vector<ProcessEntry> out;
  std::error_code error;
  // If /proc cannot be opened, error is set and the loop sees no entries.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only names made entirely of digits are processes; entries such as self or meminfo are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that ended after the listing has no readable stat file and is left out.
    if (!std::getline(stat, line)) continue;
    // The command name sits between the first "(" and the last ")" and may hold either.
    const auto open = line.find('('), close = line.rfind(')');
    // close + 2 is where the state letter begins, just after ") ". A line too short to hold it is
    // skipped.
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Zombies have ended but keep their entry until reaped, so they are not counted as live.
    if (state != 'Z') out.push_back({std::stoi(name), parent, line.substr(open + 1, close - open - 1)});
  }
  return out;
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  // The letter right after ") ": in "42 (sh) S 1 ..." it is 'S'.
  return line[close + 2];
}

bool wait_until_reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A zombie still has a stat file, so this loop ends only once the process has been reaped.
  while (process_state(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<pid_t> read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    std::string line;
    // The writer ends its line: a line without its newline may still be growing.
    if (std::getline(in, line) && !in.eof() && !line.empty()) return std::stoi(line);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> ocr_helpers_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const ProcessEntry& p : live_processes()) {
    // The prefix test also matches longer command names that start with corvia-ocr.
    if (p.parent == parent && p.name.starts_with("corvia-ocr")) out.push_back(p.pid);
  }
  return out;
}

}  // namespace corvia::testing
