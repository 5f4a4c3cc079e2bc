// The status probe: the server's answers, the installation signs on disk, the record's JSON.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "lm_studio/status.hpp"
#include "lm_test_support.hpp"

namespace corvia::lm_studio {
namespace {

namespace fs = std::filesystem;
using lm_test::ample;
using lm_test::forever;
using lm_test::LoopbackSocket;
using lm_test::quick;
using lm_test::RunningStandin;
using lm_test::TempDir;

// Parent folders are created first. Only the file's existence as a regular file matters to the
// cases, not what it contains.
void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
}

// Each case prepares a fresh script, sends its own token or none, and checks the reachability and
// message. The install search always finds nothing.
TEST(Status, ServerAnswers) {
  struct Case {
    const char* name;
    std::function<void(lm_standin::Script&)> script;
    std::optional<std::string> token;
    bool reachable;
    std::string message;
  };
  // Replaces only the models reply: given status, optional body, text/plain, no extra headers, and
  // an optional stall before the body.
  const auto reply = [](int status, std::string body = "", std::chrono::milliseconds stall = {}) {
    return [=](lm_standin::Script& s) { s.models_reply = lm_standin::Reply{status, body, "text/plain", {}, stall}; };
  };
  const auto needs_token = [](lm_standin::Script& s) { s.token = "segreto"; };
  // From the cases: a token of only spaces counts as none, and a padded token is trimmed before
  // sending. Any 2xx code counts as available, and the body is never parsed. The message includes
  // the code and its reason phrase, or a placeholder for codes without one.
  const Case cases[] = {
      {"running", [](lm_standin::Script&) {}, std::nullopt, true, "API REST v1 disponibile"},
      {"token not needed but sent", [](lm_standin::Script&) {}, "segreto", true, "API REST v1 disponibile"},
      {"token needed, none", needs_token, std::nullopt, false, "Server attivo, token API richiesto o non valido"},
      {"token needed, wrong", needs_token, "altro", false, "Server attivo, token API richiesto o non valido"},
      {"token needed, blank", needs_token, "  ", false, "Server attivo, token API richiesto o non valido"},
      {"token needed, padded", needs_token, "  segreto\n", true, "API REST v1 disponibile"},
      {"204", reply(204), std::nullopt, true, "API REST v1 disponibile"},
      {"body is not read", reply(200, "not even JSON"), std::nullopt, true, "API REST v1 disponibile"},
      {"404", reply(404, "Not Found"), std::nullopt, false, "Server locale ha risposto con stato 404 Not Found"},
      {"500", reply(500), std::nullopt, false, "Server locale ha risposto con stato 500 Internal Server Error"},
      {"403", reply(403), std::nullopt, false, "Server locale ha risposto con stato 403 Forbidden"},
      {"unknown code", reply(599), std::nullopt, false, "Server locale ha risposto con stato 599 <unknown status code>"},
  };
  RunningStandin standin;
  TempDir empty;
  // HOME, PATH and the system Applications folder all point at one empty folder, so neither the
  // tool nor the bundle can be found.
  const InstallSearch nowhere{empty.path().string(), empty.path().string(), empty.path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm_standin::Script script;
    c.script(script);
    standin->set_script(script);
    const auto result = status(standin->endpoint(), c.token, nowhere, ample);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->server_reachable, c.reachable);
    EXPECT_EQ(result->message, c.message);
    // The record echoes the endpoint it was given.
    EXPECT_EQ(result->endpoint, standin->endpoint());
    EXPECT_FALSE(result->cli_found);
    EXPECT_FALSE(result->app_found);
  }
}

// The probe waits for the status only: a body that never comes does not matter, whatever
// the status, and a status that never comes is "no answer".
TEST(Status, StatusLineIsEnoughAndSilenceIsNoAnswer) {
  RunningStandin standin;
  TempDir empty;
  const InstallSearch nowhere{empty.path().string(), std::nullopt, empty.path()};

  lm_standin::Script stalled;
  // The status line and headers are sent, but the body stalls without end. Reachability must be
  // decided from the status alone.
  stalled.models_reply = lm_standin::Reply{200, "{\"models\": []}", "application/json", {}, forever};
  standin->set_script(stalled);
  auto result = status(standin->endpoint(), std::nullopt, nowhere, ample);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->server_reachable);

  // Same endless body, but with 401: still the token message, again without waiting for the body.
  stalled.models_reply->status = 401;
  standin->set_script(stalled);
  result = status(standin->endpoint(), std::nullopt, nowhere, ample);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message, "Server attivo, token API richiesto o non valido");

  lm_standin::Script slow;
  // No status at all within the short `quick` limit. The server is then treated as not answering,
  // and the empty install search picks the install message.
  slow.delay = forever;
  standin->set_script(slow);
  result = status(standin->endpoint(), std::nullopt, nowhere, quick);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->server_reachable);
  EXPECT_EQ(result->message, "Installa LM Studio e abilita il server locale");
}

// Nothing listening: the disk decides the message. Every case runs against a refusing port
// with its own HOME, PATH folders and system Applications folder.
TEST(Status, NoAnswerMessageFollowsInstallationSigns) {
  struct Folders {
    fs::path home, system_apps, bin_a, bin_b;
    // Optional so that a case can reset them and simulate HOME or PATH being unset. They are
    // filled in just before `arrange` runs.
    std::optional<std::string> home_variable, path_variable;
  };
  struct Case {
    const char* name;
    std::function<void(Folders&)> arrange;
    bool cli;
    bool app;
    const char* message;
  };
  const char* install = "Installa LM Studio e abilita il server locale";
  const char* installed = "LM Studio installato; avvia il server locale";
  const char* only_cli = "Comando lms presente, ma installazione LM Studio non trovata";
  // Only regular files, or links resolving to regular files, count as the tool. Only folders count
  // as the bundle. Without HOME, the HOME-based places are not searched, but PATH and the system
  // folder still are. When the tool is found but no bundle is, the message is the tool-only one.
  const Case cases[] = {
      {"nothing", [](Folders&) {}, false, false, install},
      {"bundle in the user's Applications",
       [](Folders& f) { fs::create_directories(f.home / "Applications/LM Studio.app"); }, false, true, installed},
      {"bundle in the system Applications",
       [](Folders& f) { fs::create_directories(f.system_apps / "LM Studio.app"); }, false, true, installed},
      {"bundle name is a file, not a folder",
       [](Folders& f) { make_file(f.home / "Applications/LM Studio.app"); }, false, false, install},
      {"tool under HOME only", [](Folders& f) { make_file(f.home / ".lmstudio/bin/lms"); }, true, false, only_cli},
      {"tool and bundle",
       [](Folders& f) {
         make_file(f.home / ".lmstudio/bin/lms");
         fs::create_directories(f.system_apps / "LM Studio.app");
       },
       true, true, installed},
      {"tool under HOME is a folder", [](Folders& f) { fs::create_directories(f.home / ".lmstudio/bin/lms"); },
       false, false, install},
      {"tool in the second PATH entry", [](Folders& f) { make_file(f.bin_b / "lms"); }, true, false, only_cli},
      {"a folder named lms in PATH does not count",
       [](Folders& f) { fs::create_directories(f.bin_a / "lms"); }, false, false, install},
      {"a symbolic link to a file counts",
       [](Folders& f) {
         make_file(f.home / "real-lms");
         fs::create_symlink(f.home / "real-lms", f.bin_b / "lms");
       },
       true, false, only_cli},
      {"a symbolic link to a folder does not count",
       [](Folders& f) {
         fs::create_directories(f.home / "somewhere");
         fs::create_symlink(f.home / "somewhere", f.bin_a / "lms");
       },
       false, false, install},
      {"a dangling symbolic link does not count",
       [](Folders& f) { fs::create_symlink(f.home / "missing", f.bin_a / "lms"); }, false, false, install},
      {"HOME unset: tool and bundle under it are not seen",
       [](Folders& f) {
         make_file(f.home / ".lmstudio/bin/lms");
         fs::create_directories(f.home / "Applications/LM Studio.app");
         f.home_variable.reset();
       },
       false, false, install},
      {"HOME unset: PATH and the system bundle still count",
       [](Folders& f) {
         make_file(f.bin_a / "lms");
         fs::create_directories(f.system_apps / "LM Studio.app");
         f.home_variable.reset();
       },
       true, true, installed},
      {"PATH unset", [](Folders& f) {
         make_file(f.bin_a / "lms");
         f.path_variable.reset();
       },
       false, false, install},
  };

  // Nothing answers on this endpoint, so every case goes through the no-answer branch of the
  // probe.
  LoopbackSocket refusing(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // "bin a" contains a space, which shows that PATH entries are split only at ':'.
    Folders folders{root.path() / "home", root.path() / "Applications", root.path() / "bin a", root.path() / "bin-b",
                    std::nullopt, std::nullopt};
    for (const auto& folder : {folders.home, folders.system_apps, folders.bin_a, folders.bin_b}) {
      fs::create_directories(folder);
    }
    folders.home_variable = folders.home.string();
    // A folder that does not exist sits between the two real entries. The lookup must skip it and
    // go on to bin-b.
    folders.path_variable = folders.bin_a.string() + ":" + (root.path() / "missing").string() + ":" + folders.bin_b.string();
    // Runs after the defaults, so a case can add files and also reset HOME or PATH.
    c.arrange(folders);

    const InstallSearch where{folders.home_variable, folders.path_variable, folders.system_apps};
    const auto result = status(refusing.endpoint(), std::nullopt, where, ample);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->server_reachable);
    EXPECT_EQ(result->cli_found, c.cli);
    EXPECT_EQ(result->app_found, c.app);
    EXPECT_EQ(result->message, c.message);
  }
}

// An empty PATH entry names the current folder, as a shell would read it.
TEST(Status, EmptyPathEntryMeansCurrentFolder) {
  TempDir root;
  make_file(root.path() / "lms");
  const fs::path previous = fs::current_path();
  // The search resolves an empty entry against the process's current folder, so the test moves
  // there. It restores the previous folder before checking, so later tests keep their usual
  // folder.
  fs::current_path(root.path());
  // Leading empty entry: ":/nonexistent" is read as the current folder and then /nonexistent.
  const bool leading = find_cli(InstallSearch{std::nullopt, ":/nonexistent", "/nonexistent"});
  const bool trailing = find_cli(InstallSearch{std::nullopt, "/nonexistent:", "/nonexistent"});
  // Without an empty entry, the file in the current folder must not be found.
  const bool none = find_cli(InstallSearch{std::nullopt, "/nonexistent", "/nonexistent"});
  fs::current_path(previous);
  EXPECT_TRUE(leading);
  EXPECT_TRUE(trailing);
  EXPECT_FALSE(none);
}

TEST(Status, DiskSignsAreReportedWhenTheServerAnswersToo) {
  TempDir root;
  make_file(root.path() / ".lmstudio/bin/lms");
  fs::create_directories(root.path() / "Applications/LM Studio.app");
  RunningStandin standin;
  // HOME points at the prepared root, while the system Applications folder does not exist. Both
  // finds can therefore only come from under HOME.
  const auto result =
      status(standin->endpoint(), std::nullopt, InstallSearch{root.path().string(), std::nullopt, "/nonexistent"}, ample);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->cli_found);
  EXPECT_TRUE(result->app_found);
  EXPECT_TRUE(result->server_reachable);
  EXPECT_EQ(result->message, "API REST v1 disponibile");
}

TEST(Status, RecordJsonAndEndpointText) {
  RunningStandin standin;
  TempDir empty;
  // Whatever path follows the port, the record names the server's root without "/".
  const auto result = status(standin->endpoint() + "/qualcosa/", std::nullopt,
                             InstallSearch{std::nullopt, std::nullopt, empty.path()}, ample);
  ASSERT_TRUE(result.has_value());
  // The dump's key order is fixed by to_json, so the whole text can be compared at once.
  EXPECT_EQ(to_json(*result).dump(),
            R"({"cliFound":false,"appFound":false,"serverReachable":true,"endpoint":")" + standin->endpoint() +
                R"(","message":"API REST v1 disponibile"})");
  // The probe makes exactly one request, always to /api/v1/models, whatever path the endpoint
  // carried.
  ASSERT_EQ(standin->requests().size(), 1u);
  EXPECT_EQ(standin->requests()[0].method, "GET");
  EXPECT_EQ(standin->requests()[0].path, "/api/v1/models");
}

TEST(Status, EnvironmentDefaultReadsHomeAndPath) {
  lm_test::EnvGuard environment;
  environment.set("HOME", "/home/someone");
  environment.unset("PATH");
  // HOME is copied as set, an unset PATH gives no value rather than an empty one, and the system
  // Applications folder is the fixed /Applications.
  const InstallSearch where = InstallSearch::from_environment();
  EXPECT_EQ(where.home, "/home/someone");
  EXPECT_EQ(where.path, std::nullopt);
  EXPECT_EQ(where.system_applications, "/Applications");
}

}  // namespace
}  // namespace corvia::lm_studio
