// What corvia-wiki-ai loads for each use: the command line starts on a handful of libraries,
// and the window's, a reader's or the network's libraries are opened only by the command that
// calls them. Read from the dynamic loader's own account (LD_DEBUG=files), which names every
// library it maps and whether the program needed it at start or opened it later.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

struct Loaded {
  std::set<std::string> at_start;  // mapped before main, as the program or a library needed it
  std::set<std::string> later;     // opened with dlopen while the program ran
  system::ProcessResult result;

  bool has(const std::string& part) const {
    const auto matches = [&](const std::string& name) { return name.find(part) != std::string::npos; };
    return std::ranges::any_of(at_start, matches) || std::ranges::any_of(later, matches);
  }
};

// The libraries the window, the readers and the network bring: none of them is needed to start.
const std::vector<std::string> kHeavy = {"libgtk-3",  "libwebkit2gtk", "libjavascriptcoregtk", "libglib-2.0",
                                         "libcurl",   "libpoppler",    "libgmime",             "libgsf",
                                         "libxml2",   "libzip",        "libcairo",             "libsoup"};

class ProgramLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CORVIA_LAZY_LINKED) GTEST_SKIP() << "this build links the ordinary way (CORVIA_LAZY_LIBRARIES=OFF)";
    fs::create_directories(dir_ / "wikis");
    auto created = run_cli(data(), {"wiki", "create", "Prova", (dir_ / "wikis").string(), "--json"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
  }

  fs::path data() const { return dir_ / "dati"; }

  Loaded run(const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
    const fs::path trace = dir_ / ("loader-" + std::to_string(++runs_));
    environment.push_back("XDG_DATA_HOME=" + data().string());
    environment.push_back("HOME=" + dir_.path().string());
    environment.push_back("LD_DEBUG=files");
    environment.push_back("LD_DEBUG_OUTPUT=" + trace.string());
    system::ProcessOptions options;
    options.extra_environment = environment;
    Loaded loaded;
    auto result = system::run_process(program_path().string(), arguments, options);
    EXPECT_TRUE(result.has_value());
    loaded.result = result.value_or(system::ProcessResult{});
    // The loader writes <trace>.<pid>: every library it maps ("file=NAME …"), then, when the
    // program is ready, "transferring control"; what it maps after that was opened by dlopen,
    // with whatever those libraries need.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind(trace.filename().string() + ".", 0) != 0) continue;
      const std::string text = read_file(entry.path());
      const std::size_t started = text.find("transferring control");
      for (std::size_t at = 0; (at = text.find("file=", at)) != std::string::npos; ++at) {
        const std::string name = text.substr(at + 5, text.find(' ', at) - at - 5);
        (at < started ? loaded.at_start : loaded.later).insert(name);
      }
    }
    EXPECT_FALSE(loaded.at_start.empty()) << "no loader trace for " << arguments.front();
    return loaded;
  }

  TempDir dir_;
  int runs_ = 0;
};

TEST_F(ProgramLibraries, CommandsThatOnlyReadTheRegistryOpenNoLibrary) {
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"wiki", "list"}, {"wiki", "list", "--json"}, {"history", "1"}, {"documents", "1"}};
  for (const auto& command : commands) {
    const Loaded loaded = run(command);
    EXPECT_EQ(loaded.result.exit_code, 0) << command.front() << ": " << loaded.result.standard_error;
    EXPECT_EQ(loaded.later, std::set<std::string>{}) << command.front();
    for (const auto& heavy : kHeavy) EXPECT_FALSE(loaded.has(heavy)) << command.front() << " loaded " << heavy;
  }
}

TEST_F(ProgramLibraries, ACommandOpensTheLibrariesOfWhatItDoes) {
  const fs::path mail = dir_.write("posta/avviso.eml",
                                   "From: Anna <anna@example.org>\r\nTo: Bruno <bruno@example.org>\r\n"
                                   "Subject: Rinnovo del contratto\r\nDate: Mon, 2 Jun 2025 10:00:00 +0200\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                   "Il contratto di affitto scade a giugno.\r\n");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string opened;                   // a library the command must have opened itself
    std::vector<std::string> not_opened;  // and some it has no use for
  };
  const std::vector<Case> cases = {
      // A mail is read by GMime; nothing of the window or the network comes with it.
      {{"import", "1", mail.string(), "--json"}, {}, "libgmime-3.0", {"libgtk-3", "libcurl", "libpoppler"}},
      // Asking LM Studio goes through curl (port 1 of the loopback: refused at once).
      {{"status", "--endpoint", "http://127.0.0.1:1", "--json"}, {}, "libcurl", {"libgtk-3", "libgmime", "libpoppler"}},
      // No arguments is the window: GTK is opened, and without a display it stops there, before
      // any of WebKit is needed.
      {{}, {"DISPLAY=", "WAYLAND_DISPLAY="}, "libgtk-3", {"libwebkit2gtk", "libcurl", "libgmime"}},
  };
  for (const auto& c : cases) {
    const std::string name = c.arguments.empty() ? "(window)" : c.arguments.front();
    const Loaded loaded = run(c.arguments, c.environment);
    EXPECT_EQ(loaded.result.signal, 0) << name;
    EXPECT_TRUE(std::ranges::any_of(loaded.later, [&](const std::string& n) { return n.find(c.opened) != std::string::npos; }))
        << name << " did not open " << c.opened;
    for (const auto& heavy : kHeavy) {
      EXPECT_TRUE(std::ranges::none_of(loaded.at_start, [&](const std::string& n) { return n.find(heavy) != std::string::npos; }))
          << name << " needed " << heavy << " at start";
    }
    for (const auto& absent : c.not_opened) EXPECT_FALSE(loaded.has(absent)) << name << " loaded " << absent;
    if (name == "import") {
      const Json report = Json::parse(loaded.result.standard_output, nullptr, false);
      EXPECT_EQ(report.value("imported", -1), 1) << loaded.result.standard_output << loaded.result.standard_error;
    }
  }
}

}  // namespace
}  // namespace corvia::testing
