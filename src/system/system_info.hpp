#pragma once
// A description of this machine for the setup screen. Every field has a fallback, so
// reading it never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace corvia::system {

struct SystemInfo {
  std::string os;
  std::string os_version;
  std::string architecture;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_disk_bytes = 0;
  std::string chip;
};

[[nodiscard]] Json to_json(const SystemInfo& info);

// Measures the machine now; nothing is cached.
[[nodiscard]] SystemInfo read_system_info();

// The pieces, exposed so that their rules can be checked on known inputs.
struct MountedDisk {
  std::string mount_point;
  std::string file_system;
  std::uint64_t available_bytes = 0;
};
// Real disks among the entries of a mounts table (the format of /proc/mounts).
[[nodiscard]] std::vector<std::string> disk_mount_points(std::string_view proc_mounts);
[[nodiscard]] std::uint64_t largest_available(const std::vector<MountedDisk>& disks);
// The "model name" of a /proc/cpuinfo text, trimmed; empty when absent.
[[nodiscard]] std::string processor_name_from_cpuinfo(std::string_view cpuinfo);
// The value of a key of an os-release text, unquoted; nullopt when absent.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view os_release, std::string_view key);
// Runs a command that prints the processor name; its trimmed output, or "" when it could
// not start, failed, or printed only white space.
[[nodiscard]] std::string processor_name_from_command(const std::string& program,
                                                      const std::vector<std::string>& arguments);
// An empty processor name becomes the fallback "Apple Silicon".
[[nodiscard]] std::string chip_or_fallback(std::string name);

}  // namespace corvia::system
