#include <gtest/gtest.h>

#include <future>

#include "app/commands.hpp"
#include "app/open_source.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Openers that end at once are waited for: these tests read what they did right after.
constexpr auto kWaitToTheEnd = std::chrono::milliseconds(60s);

// A stand-in opener that records each argument it receives on its own line.
std::string make_recorder(const TempDir& dir) {
  const auto script = dir / "opener.sh";
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "args.txt").string() +
                         "'; done\nprintf 'count=%s\\n' \"$#\" >> '" + (dir / "args.txt").string() + "'\nexit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

TEST(OpenSource, PassesPathAsSingleArgumentAndIgnoresExitStatus) {
  TempDir dir;
  const auto opener = make_recorder(dir);
  const auto file = dir / "Bilancio 2024 \"finale\" $(rm -rf).pdf";
  write_file(file, "%PDF-1.4");
  auto opened = open_source(file.string(), opener, kWaitToTheEnd);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(read_file(dir / "args.txt"), file.string() + "\ncount=1\n");
}

TEST(OpenSource, FollowsSymlinksToFiles) {
  TempDir dir;
  const auto opener = make_recorder(dir);
  write_file(dir / "vero.txt", "x");
  std::filesystem::create_symlink(dir / "vero.txt", dir / "link.txt");
  ASSERT_TRUE(open_source((dir / "link.txt").string(), opener, kWaitToTheEnd).has_value());
  EXPECT_EQ(read_file(dir / "args.txt"), (dir / "link.txt").string() + "\ncount=1\n");
}

TEST(OpenSource, RefusedPathsStartNoProcess) {
  TempDir dir;
  const auto opener = make_recorder(dir);
  write_file(dir / "vero.txt", "x");
  std::filesystem::create_symlink(dir / "manca.txt", dir / "rotto.txt");
  for (const std::string path : {std::string("vero.txt"), std::string(""), dir.path().string(),
                                 (dir / "manca.txt").string(), (dir / "rotto.txt").string()}) {
    auto opened = open_source(path, opener);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error(), "La fonte non esiste o non \xC3\xA8 un file valido");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "args.txt"));
}

TEST(OpenSource, OpenerThatCannotStartIsReported) {
  TempDir dir;
  write_file(dir / "vero.txt", "x");
  auto opened = open_source((dir / "vero.txt").string(), (dir / "nessun-opener").string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "Impossibile aprire la fonte: No such file or directory");
}

// An opener that keeps the viewer in the foreground (xdg-open without a desktop session
// runs it itself): it writes its process id, then runs until the test creates "chiudi"
// (one minute at most, so that a failed test leaves nothing behind for long).
struct ForegroundOpener {
  explicit ForegroundOpener(const TempDir& dir, const std::string& name = "opener-attesa.sh")
      : script(dir / name), pid_file(dir / "pid"), release(dir / "chiudi") {
    write_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                           pid_file.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                           "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  ~ForegroundOpener() {
    if (!std::filesystem::exists(release)) write_file(release, "");
  }
  std::filesystem::path script, pid_file, release;
};

TEST(OpenSource, OpenerStillRunningIsLeftToRunAndReapedWhenItEnds) {
  TempDir dir;
  ForegroundOpener opener(dir);
  write_file(dir / "vero.pdf", "%PDF-1.4");
  auto opened = open_source((dir / "vero.pdf").string(), opener.script.string(), 100ms);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto pid = testing::read_pid_file(opener.pid_file, 60s);
  ASSERT_TRUE(pid.has_value());
  // The reply came while the opener was still running: it was not waited for.
  const auto state = testing::process_state(*pid);
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(*state, 'Z');
  write_file(opener.release, "");
  // Once it ends something waits for it: no zombie stays in the table.
  EXPECT_TRUE(testing::wait_until_reaped(*pid, 60s)) << "state " << testing::process_state(*pid).value_or('?');
}

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// Through the command table, with one command thread: an opener in the foreground neither
// keeps its reply nor that thread, so the next command is answered while it still runs.
TEST(OpenSource, ForegroundOpenerKeepsNeitherTheReplyNorACommandThread) {
  TempDir dir;
  ForegroundOpener opener(dir, "xdg-open");
  write_file(dir / "vero.pdf", "%PDF-1.4");
  auto started = start_up(dir / "dati");
  ASSERT_TRUE(started.has_value()) << started.error();
  NoEvents events;
  Runtime runtime(1, 1);
  CommandRouter router(*started, events, runtime);
  auto call = [&](std::string_view name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(router.dispatch(name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); }));
    return future;
  };
  const char* saved_path = std::getenv("PATH");
  const std::string previous = saved_path ? saved_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + previous).c_str(), 1);  // the command runs the desktop's opener
  auto opened = call("open_source", Json{{"path", (dir / "vero.pdf").string()}});
  const bool replied = opened.wait_for(60s) == std::future_status::ready;
  ::setenv("PATH", previous.c_str(), 1);
  ASSERT_TRUE(replied);
  auto result = opened.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto pid = testing::read_pid_file(opener.pid_file, 60s);
  ASSERT_TRUE(pid.has_value());
  auto next = call("system_info", Json::object());
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(next.get().has_value());
  // Both replies came while the opener was still running.
  ASSERT_TRUE(testing::process_state(*pid).has_value());
  EXPECT_NE(*testing::process_state(*pid), 'Z');
  write_file(opener.release, "");
  EXPECT_TRUE(testing::wait_until_reaped(*pid, 60s));
}

// A stand-in for gdbus that records its arguments and ends with `status`.
std::string make_bus(const TempDir& dir, int status) {
  const auto script = dir / "gdbus.sh";
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "bus.txt").string() +
                         "'; done\nexit " + std::to_string(status) + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

TEST(ShowInFolder, AsksTheFileManagerToSelectTheFileThenFallsBackToTheFolder) {
  TempDir dir;
  const auto file = dir / "Fatture 2024" / "conto 'finale' 100%.pdf";
  write_file(file, "%PDF-1.4");
  const std::string uri = file_uri(file.string());
  EXPECT_EQ(uri, "file://" + dir.path().string() + "/Fatture%202024/conto%20%27finale%27%20100%25.pdf");

  // The file manager answers: the opener is not run.
  {
    FolderShower shower{make_bus(dir, 0), make_recorder(dir), kWaitToTheEnd};
    ASSERT_TRUE(show_in_folder(file.string(), shower).has_value());
    EXPECT_EQ(read_file(dir / "bus.txt"),
              "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
              "--method\norg.freedesktop.FileManager1.ShowItems\n['" + uri + "']\n\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "args.txt"));
  }
  // No file manager on the bus: the containing folder is opened.
  {
    FolderShower shower{make_bus(dir, 1), make_recorder(dir), kWaitToTheEnd};
    ASSERT_TRUE(show_in_folder(file.string(), shower).has_value());
    EXPECT_EQ(read_file(dir / "args.txt"), (dir / "Fatture 2024").string() + "\ncount=1\n");
  }
  // Refused before anything runs.
  std::filesystem::remove(dir / "args.txt");
  for (const std::string& bad : {std::string(), std::string("relativo.pdf"), (dir / "Fatture 2024").string(),
                                 (dir / "assente.pdf").string()}) {
    FolderShower shower{make_bus(dir, 1), make_recorder(dir), kWaitToTheEnd};
    auto shown = show_in_folder(bad, shower);
    ASSERT_FALSE(shown.has_value()) << bad;
    EXPECT_EQ(shown.error(), "La fonte non esiste o non \xC3\xA8 un file valido");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "args.txt"));
}

}  // namespace
}  // namespace corvia::app
