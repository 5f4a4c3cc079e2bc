#include "support/processes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvia::testing {

std::vector<ProcessEntry> live_processes() {
  std::vector<ProcessEntry> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits between the first "(" and the last ")" and may hold either.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z') out.push_back({std::stoi(name), parent, line.substr(open + 1, close - open - 1)});
  }
  return out;
}

}  // namespace corvia::testing
