// Remembered settings: settings.json written whole and read forgivingly, and the token in a
// real keyring (gnome-keyring on a private session bus started here, with its own home), or in
// the process's memory alone when no Secret Service answers. The token is never in a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "settings/settings.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"

extern char** environ;

namespace corvia::settings {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kEndpoint = "http://127.0.0.1:1234";

// This program's own calls never reach the keyring of whoever runs the tests: its session bus is
// one that does not exist, set before any test runs. The children that use a keyring are given
// the address of the test's own.
const bool no_session_bus_here = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvia-tests/bus", 1);
  return true;
}();

// Every regular file under `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> holding;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && testing::read_file(it->path()).find(needle) != std::string::npos) {
      holding.push_back(it->path().string());
    }
  }
  return holding;
}

// A program of the test's own kept running until the object goes: its environment is ours with
// `environment` over it, its standard input the file `input`, its output discarded.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
         const fs::path& input) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (const auto equals = text.find('='); equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> env_storage;
    for (const auto& [name, value] : merged) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage = arguments;
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A session bus of the test's own (no service is started on demand: only what the test runs
// answers on it), and on request gnome-keyring's Secret Service on it, its keyring unlocked
// with a password and kept in a home of its own.
class PrivateSession {
 public:
  explicit PrivateSession(bool with_keyring) {
    const fs::path run = dir_.mkdir("run");
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path bus = run / "bus";
    const fs::path config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + bus.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    address_ = "unix:path=" + bus.string();
    environment_ = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                    {"HOME", dir_.mkdir("home").string()},
                    {"XDG_DATA_HOME", dir_.mkdir("home/.local/share").string()},
                    {"XDG_CONFIG_HOME", dir_.mkdir("home/.config").string()},
                    {"XDG_CACHE_HOME", dir_.mkdir("home/.cache").string()},
                    {"XDG_RUNTIME_DIR", run.string()}};
    const fs::path nothing = dir_.write("empty", "");
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config.string()}, environment_,
                 nothing);
    for (int i = 0; i < 1000 && !fs::exists(bus); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!with_keyring) return;
    const fs::path password = dir_.write("password", "prova-di-test");
    keyring_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     environment_, password);
    system::ProcessOptions options;
    options.extra_environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_};
    auto waited = system::run_process("gdbus", {"wait", "--session", "--timeout", "20", "org.freedesktop.secrets"}, options);
    keyring_ready_ = waited && waited->succeeded();
  }
  [[nodiscard]] bool ready(bool with_keyring) const {
    return bus_ && bus_->started() && (!with_keyring || (keyring_ && keyring_->started() && keyring_ready_));
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  // The entries a program needs to use this session.
  [[nodiscard]] std::vector<std::string> environment() const { return {"DBUS_SESSION_BUS_ADDRESS=" + address_}; }
  [[nodiscard]] const fs::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string address_;
  std::map<std::string, std::string> environment_;
  std::optional<Daemon> bus_;
  std::optional<Daemon> keyring_;
  bool keyring_ready_ = false;
};

Json invoke(const TempDir& data, const std::vector<std::string>& environment, const std::string& command,
            const Json& arguments) {
  const auto run = testing::run_cli(testing::CliCall{data.path(), {"invoke", command, arguments.dump()}, environment, ""});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const Json reply = Json::parse(run.out, nullptr, false);
  EXPECT_FALSE(reply.is_discarded()) << run.out;
  return reply;
}

fs::path data_folder(const TempDir& data) { return data / "it.corvia.wikiai"; }

// Each step a program of its own, as the window's starts are: what one saved, the next loads.
TEST(Keyring, StoresReplacesAndDeletesTheTokenOnTheSessionsSecretService) {
  PrivateSession session(true);
  ASSERT_TRUE(session.ready(true)) << "the private bus or gnome-keyring did not start";
  TempDir data;
  const auto env = session.environment();
  struct Step {
    Json token;  // what save_settings is given
    Json loaded;  // the token load_settings gives afterwards
  };
  const Step steps[] = {
      {"segreto-primo", "segreto-primo"},
      {"  segreto-secondo \n", "segreto-secondo"},  // replaces the first, trimmed
      {nullptr, nullptr},                          // deletes it
      {"segreto-terzo", "segreto-terzo"},
      {"   ", nullptr},  // nothing but white space deletes it too
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.token.dump());
    EXPECT_EQ(invoke(data, env, "save_settings", Json{{"endpoint", kEndpoint}, {"model", "qwen/qwen3-4b"}, {"token", step.token}}),
              (Json{{"tokenStore", "keyring"}}));
    EXPECT_EQ(invoke(data, env, "load_settings", Json::object()),
              (Json{{"endpoint", kEndpoint}, {"model", "qwen/qwen3-4b"}, {"token", step.loaded}, {"tokenStore", "keyring"}}));
  }
  // Neither the settings nor the keyring's own files hold a token in the clear.
  for (const char* token : {"segreto-primo", "segreto-secondo", "segreto-terzo"}) {
    EXPECT_TRUE(files_holding(data.path(), token).empty()) << token;
    EXPECT_TRUE(files_holding(session.folder(), token).empty()) << token;
  }
  EXPECT_EQ(Json::parse(testing::read_file(settings_path(data_folder(data)))),
            (Json{{"endpoint", kEndpoint}, {"model", "qwen/qwen3-4b"}}));
}

// No Secret Service: no session bus at all, or a bus where nothing provides one. The token is
// then kept by the process that was given it, and only by it: the next start knows no token.
TEST(Keyring, WithoutASecretServiceTheTokenLivesInTheProcessAlone) {
  PrivateSession bus_only(false);
  ASSERT_TRUE(bus_only.ready(false));
  TempDir nowhere;
  const std::vector<std::pair<const char*, std::string>> sessions = {
      {"no bus", "unix:path=" + (nowhere / "nessun-bus").string()},
      {"a bus without a keyring", bus_only.address()},
  };
  for (const auto& [name, address] : sessions) {
    SCOPED_TRACE(name);
    TempDir data;
    const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + address};
    // One process: the token saved is the token loaded.
    const auto run = testing::run_cli(testing::CliCall{
        data.path(), {"invoke", "save_settings", Json{{"endpoint", kEndpoint}, {"model", nullptr}, {"token", "solo-qui"}}.dump()},
        env, ""});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), (Json{{"tokenStore", "memoria"}}));
    EXPECT_EQ(run.err.find("solo-qui"), std::string::npos);
    // The next process: the address is remembered, the token is not.
    EXPECT_EQ(invoke(data, env, "load_settings", Json::object()),
              (Json{{"endpoint", kEndpoint}, {"model", nullptr}, {"token", nullptr}, {"tokenStore", "memoria"}}));
    EXPECT_TRUE(files_holding(data.path(), "solo-qui").empty());
  }
}

TEST(Keyring, TheProcessKeepsTheTokenItWasGivenForTheSession) {
  ASSERT_TRUE(no_session_bus_here);
  TempDir dir;
  const fs::path data = dir.mkdir("dati");
  ASSERT_EQ(save_settings(data, kEndpoint, "modello", std::optional<std::string>(" di sessione ")), TokenStore::memory);
  auto loaded = load_settings(data);
  EXPECT_EQ(loaded.token, "di sessione");
  EXPECT_EQ(loaded.token_store, TokenStore::memory);
  EXPECT_EQ(loaded.settings, (Settings{kEndpoint, "modello"}));
  // Saved again without one: forgotten.
  ASSERT_EQ(save_settings(data, kEndpoint, std::nullopt, std::nullopt), TokenStore::memory);
  loaded = load_settings(data);
  EXPECT_EQ(loaded.token, std::nullopt);
  EXPECT_EQ(loaded.settings, (Settings{kEndpoint, std::nullopt}));
  EXPECT_TRUE(files_holding(dir.path(), "di sessione").empty());
}

TEST(SettingsFile, RoundTripKeepsKeysItDoesNotKnowAndNeverATokenKey) {
  TempDir data;
  testing::write_file(settings_path(data.path()),
                      R"({"endpoint":"http://localhost:9999","tema":"scuro","token":"da non tenere","finestra":{"w":3}})");
  EXPECT_EQ(read_settings(data.path()), (Settings{"http://localhost:9999", std::nullopt}));
  ASSERT_TRUE(write_settings(data.path(), Settings{"http://127.0.0.1:1234", "qwen/qwen3-4b"}));
  EXPECT_EQ(Json::parse(testing::read_file(settings_path(data.path()))),
            Json::parse(R"({"endpoint":"http://127.0.0.1:1234","tema":"scuro","finestra":{"w":3},"model":"qwen/qwen3-4b"})"));
  EXPECT_EQ(read_settings(data.path()), (Settings{"http://127.0.0.1:1234", "qwen/qwen3-4b"}));
  struct stat st {};
  ASSERT_EQ(::stat(settings_path(data.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever is in the file, reading it gives what it can and never fails.
TEST(SettingsFile, AnythingElseReadsAsNoSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    Settings expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"empty", "", {}},
      {"cut short", R"({"endpoint":"http://127.0.0.1:1234","mod)", {}},
      {"an array", R"(["http://127.0.0.1:1234"])", {}},
      {"null", "null", {}},
      {"binary", std::string("\x00\xFF\xFE{\x01", 5), {}},
      {"wrong types", R"({"endpoint":1234,"model":["a"]})", {}},
      {"a remote address", R"({"endpoint":"http://10.0.0.1:1234","model":"m"})", {std::nullopt, "m"}},
      {"nulls", R"({"endpoint":null,"model":null})", {}},
      {"too long", R"({"endpoint":"http://127.0.0.1:1234","x":")" + std::string(kMaxSettingsBytes, 'a') + "\"}", {}},
      {"good", R"({"endpoint":"http://[::1]:1234","model":"m"})", {"http://[::1]:1234", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (c.bytes) testing::write_file(settings_path(data.path()), *c.bytes);
    EXPECT_EQ(read_settings(data.path()), c.expected);
    EXPECT_EQ(load_settings(data.path()).settings, c.expected);
    // A bad file does not stop a save, and the save writes a good one.
    ASSERT_TRUE(write_settings(data.path(), Settings{kEndpoint, "m2"}));
    EXPECT_EQ(read_settings(data.path()), (Settings{kEndpoint, "m2"}));
  }
}

// A process that dies between writing the new file and renaming it over the old one leaves
// the old file whole; its temporary file is cleared by the next save.
TEST(SettingsFile, ACrashBeforeTheRenameLeavesTheOldFile) {
  TempDir data;
  ASSERT_TRUE(write_settings(data.path(), Settings{kEndpoint, "vecchio"}));
  const std::string old_bytes = testing::read_file(settings_path(data.path()));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto staged = stage_settings(data.path(), Settings{"http://127.0.0.1:4321", "nuovo"});
    ::_exit(staged ? 0 : 1);  // dies with the new bytes written, before the rename
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(testing::read_file(settings_path(data.path())), old_bytes);
  EXPECT_EQ(read_settings(data.path()), (Settings{kEndpoint, "vecchio"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data.path())) left.push_back(entry.path().filename().string());
  ASSERT_EQ(left.size(), 2u);  // the file and the dead process's temporary file, which holds the new bytes
  ASSERT_EQ(save_settings(data.path(), kEndpoint, "dopo", std::nullopt).has_value(), true);
  left.clear();
  for (const auto& entry : fs::directory_iterator(data.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_settings(data.path()), (Settings{kEndpoint, "dopo"}));
}

TEST(SettingsFile, ARefusedAddressChangesNothing) {
  TempDir data;
  ASSERT_TRUE(write_settings(data.path(), Settings{kEndpoint, "m"}));
  const std::string before = testing::read_file(settings_path(data.path()));
  for (const char* endpoint : {"http://10.0.0.1:1234", "https://127.0.0.1:1234", "127.0.0.1:1234", ""}) {
    auto saved = save_settings(data.path(), endpoint, "altro", std::optional<std::string>("t"));
    ASSERT_FALSE(saved.has_value()) << endpoint;
    EXPECT_EQ(saved.error(), "l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost");
  }
  EXPECT_EQ(testing::read_file(settings_path(data.path())), before);
}

}  // namespace
}  // namespace corvia::settings
