// The stand-in itself: its default answer, its script file, and the `lm-standin` program
// run as a child process and used through the real operations.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "lm_studio/chat.hpp"
#include "lm_studio/models.hpp"
#include "lm_studio/status.hpp"
#include "lm_test_support.hpp"

// Declared here so that posix_spawn can hand the test's own environment to the child program.
extern char** environ;

namespace corvia::lm_studio {
namespace {

using lm_test::ample;
using lm_test::TempDir;

// The question is trimmed of its surrounding spaces ("  Quanto costa?  " becomes "Quanto costa?").
// The recent conversation does not appear in the answer. Each source is quoted with its label,
// with its line breaks turned into single spaces. A source longer than 200 characters is cut to
// 200 and followed by "…".
TEST(StandinAnswer, QuotesEveryNumberedSource) {
  // 250 characters, so the expected quote keeps only the first 200 and then the ellipsis.
  const std::string long_content(250, 'a');
  const std::string input =
      "CONVERSAZIONE RECENTE (usa i riferimenti impliciti della nuova domanda):\n"
      "Utente: prima\nAssistente: risposta\n\n"
      "DOMANDA ATTUALE:\n  Quanto costa?  \n\nFONTI LOCALI:\n"
      "\n[Fonte 1 — contratto.pdf, pagina 7]\nIl canone è\ndi 500 euro.\n"
      "\n[Fonte 2 — nome.xlsx]\n" + long_content + "\n";
  EXPECT_EQ(lm_standin::answer_from_sources(input),
            "Ecco che cosa dicono le fonti locali su «Quanto costa?»:\n"
            "- contratto.pdf, pagina 7: «Il canone è di 500 euro.» [Fonte 1]\n"
            "- nome.xlsx: «" + std::string(200, 'a') + "…» [Fonte 2]");
  // The headers are there but no numbered source follows, so the fixed refusal sentence is
  // expected instead of a list.
  EXPECT_EQ(lm_standin::answer_from_sources("DOMANDA ATTUALE:\nciao\n\nFONTI LOCALI:\n"),
            "Le fonti locali non bastano per rispondere a questa domanda.");
}

TEST(StandinScript, ReadsEveryKeyAndRejectsMistakes) {
  // Every key the script reads appears once: "models" as an empty array, and one reply given in
  // full with all of its fields.
  const auto script = lm_standin::script_from_json(Json::parse(R"({
    "token": "segreto", "delayMs": 5, "reasoning": true, "models": [],
    "modelsReply": {"status": 503, "body": {"error": "busy"}, "contentType": "application/json",
                    "headers": {"Retry-After": "1"}, "bodyStallMs": 7},
    "chatReply": {"body": "testo"}
  })"));
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_EQ(script->token, "segreto");
  EXPECT_EQ(script->delay, std::chrono::milliseconds(5));
  EXPECT_TRUE(script->reasoning);
  EXPECT_EQ(script->models, Json::array());
  ASSERT_TRUE(script->models_reply.has_value());
  EXPECT_EQ(script->models_reply->status, 503);
  // A JSON object given as body comes back as compact text, not as the object.
  EXPECT_EQ(script->models_reply->body, R"({"error":"busy"})");
  EXPECT_EQ(script->models_reply->headers.at(0).first, "Retry-After");
  EXPECT_EQ(script->models_reply->body_stall, std::chrono::milliseconds(7));
  ASSERT_TRUE(script->chat_reply.has_value());
  // The chat reply names no status, so 200 is taken.
  EXPECT_EQ(script->chat_reply->status, 200);
  EXPECT_EQ(script->chat_reply->body, "testo");

  // In order: an array instead of an object, a misspelled key, a negative delay, an impossible
  // status, an unknown key inside a reply, and a boolean given as a string.
  for (const char* bad : {R"([])", R"({"tokn": "x"})", R"({"delayMs": -1})", R"({"chatReply": {"status": 42}})",
                          R"({"modelsReply": {"colour": 1}})", R"({"reasoning": "yes"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(lm_standin::script_from_json(Json::parse(bad)).has_value());
  }
}

// Bound to 127.0.0.1 itself, not to every address: another loopback address of this
// machine finds nothing there.
TEST(StandinServer, ListensOnlyOn127001) {
  lm_test::RunningStandin standin;
  // Each call opens a fresh socket and closes it whatever the outcome, so the two addresses are
  // tried independently.
  const auto connects = [&](const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(standin->port()));
    ::inet_pton(AF_INET, address, &target.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  EXPECT_FALSE(connects("127.0.0.2"));
}

// The program, started as a newcomer would start it, with a port chosen by the system.
class StandinProgram {
 public:
  // The write end of a pipe becomes the child's standard output and standard error is discarded.
  // The constructor then blocks until the child prints its first line or closes its output.
  explicit StandinProgram(std::vector<std::string> arguments) {
    int out[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the child. The dup2 copy on STDOUT_FILENO
    // does not carry the flag, so only that one survives the spawn.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string program = std::string(CORVIA_BINARY_DIR) + "/lm-standin";
    // The program path also becomes argv[0], as a shell would pass it.
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    // The pointers point into `arguments`, which lives until the constructor ends, so they stay
    // valid for the spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    // One byte at a time up to the line feed, which is not stored. End of file or a read error
    // leaves whatever was read, possibly nothing.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    ::close(out[0]);
  }
  // A child still running when the object goes away is stopped and reaped. Because stop() resets
  // pid_, a child that has already been reaped is not signalled twice.
  ~StandinProgram() {
    if (pid_ > 0) (void)stop();
  }
  // SIGTERM, then the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Used when the program is expected to exit on its own. It sends no signal.
  int wait_for_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  [[nodiscard]] const std::string& first_line() const { return first_line_; }

 private:
  // -1 means there is no child left to signal or reap.
  pid_t pid_ = -1;
  std::string first_line_;
};

TEST(StandinProgram, ServesAScriptedServer) {
  TempDir folder;
  const auto script_path = folder.path() / "script.json";
  std::ofstream(script_path) << R"({
    "token": "segreto", "reasoning": true,
    "models": [{"type": "llm", "key": "acme/tiny", "display_name": "Tiny", "size_bytes": 42,
                "loaded_instances": [{"id": "acme/tiny"}]}]
  })";
  // Port 0 lets the system choose; the endpoint, with the chosen port, is the first line the
  // program prints.
  StandinProgram program({"--port", "0", "--script", script_path.string()});
  const std::string& endpoint = program.first_line();
  ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;

  // The script requires a token and none is sent, so the probe gets the token message.
  const auto probed = status(endpoint, std::nullopt, InstallSearch{std::nullopt, std::nullopt, folder.path()}, ample);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->message, "Server attivo, token API richiesto o non valido");

  const auto models = list_models(endpoint, "segreto", ample);
  ASSERT_TRUE(models.has_value()) << models.error().message();
  EXPECT_EQ(*models, (std::vector<LmModel>{{"acme/tiny", "Tiny", "llm", std::nullopt, std::nullopt, 42, true}}));

  const std::string input = "DOMANDA ATTUALE:\nChe cosa?\n\nFONTI LOCALI:\n\n[Fonte 1 — a.md]\nUna riga.\n";
  const auto answer = chat(endpoint, "segreto", "acme/tiny", input, ample);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The program's chat answer must match the default answer computed in this process for the same
  // input.
  EXPECT_EQ(*answer, lm_standin::answer_from_sources(input));

  // An exit status of 0 after SIGTERM means the program ends normally on that signal rather than
  // being killed by it.
  const int exit_status = program.stop();
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
}

TEST(StandinProgram, RefusesABadScript) {
  TempDir folder;
  const auto script_path = folder.path() / "script.json";
  // The status is a string rather than a number, which the script reader refuses.
  std::ofstream(script_path) << R"({"modelsReply": {"status": "500"}})";
  StandinProgram program({"--port", "0", "--script", script_path.string()});
  // An empty first line means no endpoint was printed before the program ended.
  EXPECT_EQ(program.first_line(), "");
  const int exit_status = program.wait_for_exit();
  // Exit code 2 is what a refused script yields here, as distinct from 0 for a normal stop.
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 2) << exit_status;
}

}  // namespace
}  // namespace corvia::lm_studio
