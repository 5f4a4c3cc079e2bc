/*
 * Gathers a machine description from the kernel and system files: sysconf gives the memory,
 * /proc/mounts filtered by disk_mount_points and then statvfs give the free space, and
 * /proc/cpuinfo or a sysctl command, uname and os-release give the names. The parsing helpers take
 * text rather than paths, so each one reads only the string it is given, apart from the directory
 * check in disk_mount_points. read_system_info calls them in turn and puts a constant fallback in
 * place of every missing value, so it returns a full SystemInfo even when every source fails.
 */
#include "system/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "system/process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::system {
namespace {

constexpr std::string_view kUnknownOs = "Sistema sconosciuto";
constexpr std::string_view kUnknownVersion = "\xE2\x80\x94";  // em dash
constexpr std::string_view kChipFallback = "Apple Silicon";

// The architecture this binary was compiled for, used only when uname fails or reports an empty
// machine name.
constexpr std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// File systems that hold no user data: kernel views, memory-backed and pseudo mounts.
constexpr std::array<std::string_view, 28> kVirtualFileSystems = {
    "proc",     "sysfs",      "devtmpfs", "devpts",    "tmpfs",      "cgroup",  "cgroup2",
    "pstore",                     "securityfs", "debugfs",  "tracefs",   "configfs",   "fusectl", "mqueue",
    "hugetlbfs",                  "bpf",        "autofs",   "binfmt_misc", "rpc_pipefs", "nsfs",  "efivarfs",
    "ramfs",                      "rootfs",     "squashfs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "nfsd"};

// /proc/mounts escapes blanks in paths as octal (\040).
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash followed by three octal digits becomes one byte: \040 gives 0*64 + 4*8 + 0 = 32,
    // a space. The i + 3 < size test keeps all three digits inside the field, and any other
    // backslash is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Skips the three digits just used; the loop's own increment passes the backslash.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::uint64_t total_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // Returns 0 when sysconf reports either value as unknown or fails.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::vector<MountedDisk> mounted_disks() {
  std::vector<MountedDisk> disks;
  auto mounts = files::read_whole("/proc/mounts");
  // Without a readable /proc/mounts the list is empty, and largest_available then gives 0.
  if (!mounts) return disks;
  for (const auto& mount_point : disk_mount_points(*mounts)) {
    struct statvfs st {};
    // A mount point that cannot be queried is skipped rather than failing the whole list.
    if (::statvfs(mount_point.c_str(), &st) != 0) continue;
    // Free space is f_bavail, the blocks open to unprivileged users, in units of f_frsize; the
    // file system name is left empty.
    disks.push_back({mount_point, {}, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }
  return disks;
}

}  // namespace

Json to_json(const SystemInfo& info) {
  // Json keeps insertion order, so the order of these assignments is the key order of the record.
  Json j = Json::object();
  j["os"] = info.os;
  j["osVersion"] = info.os_version;
  j["architecture"] = info.architecture;
  j["totalMemoryBytes"] = info.total_memory_bytes;
  j["availableDiskBytes"] = info.available_disk_bytes;
  j["chip"] = info.chip;
  return j;
}

std::vector<std::string> disk_mount_points(std::string_view proc_mounts) {
  std::vector<std::string> points;
  std::istringstream lines{std::string(proc_mounts)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, type;
    // Only the first three fields (device, mount point, type) are read; a line with fewer is
    // skipped.
    if (!(fields >> device >> mount_point >> type)) continue;
    // The type must match a name in kVirtualFileSystems exactly, and is checked before the mount
    // point is unescaped; any type not in the list counts as a disk.
    if (std::find(kVirtualFileSystems.begin(), kVirtualFileSystems.end(), type) != kVirtualFileSystems.end()) {
      continue;
    }
    mount_point = unescape_mount_field(mount_point);
    // A prefix test on the unescaped path drops these trees even when they are mounted with a real
    // file system type.
    const bool kernel_view = mount_point.starts_with("/proc") || mount_point.starts_with("/sys") ||
                             mount_point.starts_with("/dev") || mount_point.starts_with("/run");
    if (kernel_view) continue;
    // Bind mounts of single files (common in containers) are not disks.
    if (!files::is_directory(mount_point)) continue;
    // is_directory queries the live file system, so the same text can give different lists on
    // different machines. Points keep their table order, duplicates included.
    points.push_back(mount_point);
  }
  return points;
}

std::uint64_t largest_available(const std::vector<MountedDisk>& disks) {
  std::uint64_t largest = 0;
  // An empty list gives 0.
  for (const auto& disk : disks) largest = std::max(largest, disk.available_bytes);
  return largest;
}

std::string processor_name_from_cpuinfo(std::string_view cpuinfo) {
  std::istringstream lines{std::string(cpuinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The first line whose trimmed key is exactly model name wins, so «model name\t: X» gives «X»;
    // lines without a colon are skipped.
    if (text::trim(line.substr(0, colon)) == "model name") return text::trim(text::lossy_utf8(line.substr(colon + 1)));
  }
  return {};
}

std::optional<std::string> os_release_value(std::string_view os_release, std::string_view key) {
  std::istringstream lines{std::string(os_release)};
  std::string line;
  while (std::getline(lines, line)) {
    // The key must be followed at once by =, so a lookup of VERSION skips a VERSION_ID= line,
    // whose character after the key is an underscore.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // One pair of matching quotes, single or double, is removed; a value quoted at one end only
    // keeps its quote. An empty value is returned as an empty string, not as nullopt.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return text::lossy_utf8(value);
  }
  return std::nullopt;
}

std::string processor_name_from_command(const std::string& program, const std::vector<std::string>& arguments) {
  // Default options: output is captured up to default_output_limit, with no time limit and no stop
  // token, so this waits until the command ends.
  auto result = run_process(program, arguments);
  if (!result || !result->succeeded()) return {};
  return text::trim(text::lossy_utf8(result->standard_output));
}

std::string chip_or_fallback(std::string name) { return name.empty() ? std::string(kChipFallback) : name; }

SystemInfo read_system_info() {
  SystemInfo info;
  info.total_memory_bytes = total_memory();
  // The largest free space on any single disk, not the sum over all disks.
  info.available_disk_bytes = largest_available(mounted_disks());

#if defined(__APPLE__)
  // Trimmed output of the command, or an empty string when it cannot run or exits non-zero;
  // chip_or_fallback replaces the empty string.
  info.chip = chip_or_fallback(processor_name_from_command("sysctl", {"-n", "machdep.cpu.brand_string"}));
#else
  auto cpuinfo = files::read_whole("/proc/cpuinfo");
  info.chip = chip_or_fallback(cpuinfo ? processor_name_from_cpuinfo(*cpuinfo) : std::string());
#endif

  struct utsname names {};
  const bool have_uname = ::uname(&names) == 0;
  // names is zeroed and read only when uname succeeded; an empty sysname also takes the fallback.
  info.os = have_uname && names.sysname[0] ? text::lossy_utf8(names.sysname) : std::string(kUnknownOs);

  std::optional<std::string> version;
#if defined(__APPLE__)
  auto product = processor_name_from_command("sysctl", {"-n", "kern.osproductversion"});
  if (!product.empty()) version = product;
#else
  // The first readable file decides and the loop stops there, even when that file holds neither
  // key; the second path is read only when the first cannot be.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto release = files::read_whole(path)) {
      version = os_release_value(*release, "VERSION_ID");
      // VERSION is tried only when VERSION_ID is absent; a VERSION_ID that is present but empty
      // stays the value.
      if (!version) version = os_release_value(*release, "VERSION");
      break;
    }
  }
#endif
  // A missing version and an empty one both show kUnknownVersion.
  info.os_version = version && !version->empty() ? *version : std::string(kUnknownVersion);
  info.architecture =
      have_uname && names.machine[0] ? text::lossy_utf8(names.machine) : std::string(build_architecture());
  return info;
}

}  // namespace corvia::system
