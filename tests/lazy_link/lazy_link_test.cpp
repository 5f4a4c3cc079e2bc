// Programs linked by tools/lazy-link/lazy_link.py: a library loaded at first use is not mapped
// before that call, every kind of argument reaches it as sent on that very call, threads'
// first calls at the same moment all bind, and a missing library ends the program at that call
// with the loader's status and its name. The program is tests/lazy_link/probe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "system/process.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

system::ProcessResult run(const fs::path& program, const std::string& mode) {
  auto result = system::run_process(program.string(), {mode});
  EXPECT_TRUE(result.has_value()) << program;
  return result.value_or(system::ProcessResult{});
}

// The lines of the probe's output, by their label ("format: …" → "format" → "…").
std::string line_of(const std::string& output, const std::string& label) {
  const std::string prefix = label + ": ";
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    if (output.compare(start, prefix.size(), prefix) == 0) return output.substr(start + prefix.size(), end - start - prefix.size());
  }
  return "(no line «" + label + "»)";
}

template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char out[512];
  std::snprintf(out, sizeof out, pattern, values...);
  return out;
}

class LazyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CORVIA_LAZY_LINKED) GTEST_SKIP() << "this build links the ordinary way (CORVIA_LAZY_LIBRARIES=OFF)";
  }
};

TEST_F(LazyLink, TheLibraryLoadsAtTheFirstCallWhichGetsItsArgumentsAsSent) {
  const auto result = run(CORVIA_LAZY_PROBE, "calls");
  ASSERT_TRUE(result.succeeded()) << result.standard_error;
  const std::string& out = result.standard_output;
  EXPECT_EQ(line_of(out, "mapped before"), "no");
  EXPECT_EQ(line_of(out, "mapped after"), "yes");
  // Each line is what the library received, written by the library; the expected text is the
  // same formatting of what the program sent, done here.
  EXPECT_EQ(line_of(out, "format"),
            format("%d %.17g %s %.17g %ld %.17g", 7, 2.5, "x", -1e-300, 1L << 40, 123456.789));
  EXPECT_EQ(line_of(out, "mixed"),
            format("%d %.17g %ld %.9g %d %.17g %ld %.17g %d %.17g %ld %.17g %.17g %.17g %.17g %.17g", -1, 0.1, 1L << 50,
                   3.25, 2, -2.5e10, -3L, 1.0 / 3, 4, 5.5, 6L, 6.5, 7.5, 8.5, 9.5, 10.5));
  std::string block;
  for (long index = 0; index < 7; ++index) block += (index ? " " : "") + std::to_string(-4 + 3 * index);
  EXPECT_EQ(line_of(out, "block"), block);
  EXPECT_EQ(line_of(out, "half"), format("%.21Lg", 1.5L));
}

TEST_F(LazyLink, ThreadsCallingAtOnceAllBind) {
  // Run a few times: the race is between first calls, so each run is a fresh process.
  for (int round = 0; round < 5; ++round) {
    const auto result = run(CORVIA_LAZY_PROBE, "threads");
    ASSERT_TRUE(result.succeeded()) << result.standard_error;
    for (long index = 0; index < 16; ++index) {
      EXPECT_EQ(line_of(result.standard_output, "thread " + std::to_string(index)),
                std::to_string((index + 1) * 1000 + index) + " " + std::to_string(-(index + 1)))
          << "round " << round;
    }
  }
}

TEST_F(LazyLink, AMissingLibraryEndsTheProgramAtItsFirstCallNamingIt) {
  TempDir dir;
  // The program alone, without the library it finds beside it: it starts (the loader does not
  // look for the library), says so, then ends at the first call.
  const fs::path alone = dir / "lazy-probe";
  fs::copy_file(CORVIA_LAZY_PROBE, alone);
  const auto result = run(alone, "calls");
  EXPECT_EQ(result.exit_code, 127) << result.standard_output << result.standard_error;
  EXPECT_EQ(result.standard_output, "mapped before: no\n");
  const std::string library = fs::path(CORVIA_LAZY_PROBE_LIBRARY).filename().string();
  EXPECT_EQ(result.standard_error.rfind("corvia-wiki-ai: impossibile caricare la libreria " + library + ": ", 0), 0u)
      << result.standard_error;
  // With the library beside it again, the same copy runs.
  fs::copy_file(CORVIA_LAZY_PROBE_LIBRARY, dir / library);
  EXPECT_TRUE(run(alone, "calls").succeeded());
}

}  // namespace
}  // namespace corvia::testing
