#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "system/system_info.hpp"

namespace corvia::system {
namespace {

using testing::TempDir;

TEST(SystemInfo, LargestAvailableDiskWins) {
  EXPECT_EQ(largest_available({}), 0u);
  EXPECT_EQ(largest_available({{"/", "ext4", 0}}), 0u);
  EXPECT_EQ(largest_available({{"/", "ext4", 120'000'000'000}, {"/dati", "xfs", 800'000'000'000}}), 800'000'000'000u);
}

TEST(SystemInfo, DiskListSkipsKernelAndMemoryFileSystems) {
  const std::string mounts =
      "overlay / overlay rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /dev tmpfs rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "sysfs /sys sysfs ro 0 0\n"
      "/dev/vda /etc/hosts ext4 rw 0 0\n"  // a bind-mounted file, not a disk
      "/dev/sda1 /boot ext4 rw 0 0\n";
  auto points = disk_mount_points(mounts);
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  EXPECT_EQ(std::find(points.begin(), points.end(), "/proc"), points.end());
  EXPECT_EQ(std::find(points.begin(), points.end(), "/tmp"), points.end());
  EXPECT_EQ(std::find(points.begin(), points.end(), "/etc/hosts"), points.end());
}

TEST(SystemInfo, ProcessorNameAndOsVersionReaders) {
  EXPECT_EQ(processor_name_from_cpuinfo("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13  \n"),
            "AMD EPYC 7B13");
  EXPECT_EQ(processor_name_from_cpuinfo("processor : 0\nFeatures : fp asimd\n"), "");
  EXPECT_EQ(chip_or_fallback(""), "Apple Silicon");
  EXPECT_EQ(chip_or_fallback("Apple M2 Pro"), "Apple M2 Pro");
  const std::string release = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n";
  EXPECT_EQ(os_release_value(release, "VERSION_ID"), "12");
  EXPECT_EQ(os_release_value(release, "ID"), "debian");
  EXPECT_EQ(os_release_value(release, "VERSION"), std::nullopt);
}

// The processor-name command is a real child process: its output is trimmed, and a
// failing, missing or silent command gives the fallback.
TEST(SystemInfo, ProcessorNameCommandOutcomes) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    testing::write_file(dir / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    return (dir / name).string();
  };
  EXPECT_EQ(chip_or_fallback(processor_name_from_command(script("ok", "printf 'Apple M2 Pro\\n'\n"), {})),
            "Apple M2 Pro");
  EXPECT_EQ(chip_or_fallback(processor_name_from_command(script("ko", "echo M3; exit 1\n"), {})), "Apple Silicon");
  EXPECT_EQ(chip_or_fallback(processor_name_from_command(script("blank", "printf '  \\n\\t'\n"), {})),
            "Apple Silicon");
  EXPECT_EQ(chip_or_fallback(processor_name_from_command((dir / "manca").string(), {})), "Apple Silicon");
}

TEST(SystemInfo, ReadsThisMachine) {
  const auto info = read_system_info();
  EXPECT_FALSE(info.os.empty());
  EXPECT_FALSE(info.os_version.empty());
  EXPECT_FALSE(info.architecture.empty());
  EXPECT_FALSE(info.chip.empty());
  EXPECT_GT(info.total_memory_bytes, 0u);
}

TEST(Process, CapturesBothStreamsAndExitStatus) {
  auto r = run_process("sh", {"-c", "printf out; printf err >&2; exit 7"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->standard_output, "out");
  EXPECT_EQ(r->standard_error, "err");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->succeeded());
}

TEST(Process, StopRequestKillsTheChildAndItsChildren) {
  std::stop_source stop;
  ProcessOptions options;
  options.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // The grandchild holds the output pipe open; only a group kill ends the wait.
  auto r = run_process("sh", {"-c", "sleep 30 & sleep 30"}, options);
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->killed_by_us);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Process, MissingProgramIsAStartError) {
  auto r = run_process("/nessun/programma", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value(), ENOENT);
}

}  // namespace
}  // namespace corvia::system
