/*
 * Runs the built command-line program end to end through run_cli, each test in its own TempDir
 * data folder, and checks exit codes, Italian messages on standard error and the text or JSON on
 * standard output. It covers raw `invoke` commands with JSON arguments and the friendly commands
 * built on them: wiki, import, ask, search, documents, history, status and sysinfo. The ask tests
 * start a local scripted HTTP server from lm_standin and check both the answers and the requests
 * it received. One ask test writes saved settings directly to check the defaults. Every test
 * relies on the first wiki created in a fresh data folder getting id 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "database/answer.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

// Byte-for-byte snapshot of every file under a folder.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  // Only regular files are recorded, keyed by full path, so an added empty folder would not show
  // as a change; two snapshots compare meaningfully only within the same TempDir.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
  }
  return files;
}

// Each test starts with wiki 1, "Alfa", created through the raw create_wiki command, and one chat
// turn whose question is "q" already synced, so history has something to read back.
class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "archivio");
    // The parsed result is kept in wiki_; the test below shows that rootPath comes back as a new
    // "alfa" folder inside the root that was given, not the root itself.
    auto created = run_cli(data(), {"invoke", "create_wiki",
                                    Json{{"name", "Alfa"}, {"language", "it"}, {"rootPath", (dir_ / "archivio").string()}}.dump()});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    wiki_ = Json::parse(created.out);
    // A turn must carry every field shown here; a turn with only an id is refused, as the
    // bad-input cases check.
    auto synced = run_cli(data(), {"invoke", "sync_chat_history",
                                   R"({"wikiId":1,"turns":[{"id":"t1","question":"q","answer":{"answer":"a","citations":[],"insufficientSources":false},"error":null,"createdAt":"c"}]})"});
    ASSERT_EQ(synced.exit_code, 0) << synced.err;
  }
  std::filesystem::path data() const { return dir_ / "dati"; }
  TempDir dir_;
  Json wiki_;
};

TEST_F(InvokeTest, PrintsJsonResultAndExitsZero) {
  // Comparing the exact dump checks the key order as well as the values, and that a new wiki
  // reports zero documents and chunks.
  EXPECT_EQ(wiki_.dump(), R"({"id":1,"name":"Alfa","language":"it","rootPath":")" +
                              (dir_ / "archivio" / "alfa").string() + R"(","documentCount":0,"chunkCount":0})");
  auto listed = run_cli(data(), {"invoke", "list_wikis"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out)[0]["id"], 1);
  // The friendly history command reads back the turn synced in SetUp, printed with the prefix
  // "Domanda: ".
  auto history = run_cli(data(), {"history", "1"});
  EXPECT_EQ(history.exit_code, 0);
  EXPECT_NE(history.out.find("Domanda: q"), std::string::npos) << history.out;
}

TEST_F(InvokeTest, BadInputGivesDocumentedErrorsAndTouchesNothing) {
  // Every case below must fail without writing anything, which the snapshot taken here and
  // compared after the loop proves for the whole TempDir.
  const auto before = snapshot(dir_.path());
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string error_part;
  };
  // Exit 1 is for a JSON object whose content is refused: a string or fractional id, a turn
  // missing fields, an id past the signed 64-bit limit of 9223372036854775807, an unknown wiki, or
  // a command name not matched exactly (case counts). Exit 2 is for text that is not a JSON object
  // at all: broken JSON, an array or a bare number.
  const Case cases[] = {
      {{"invoke", "chat_history", R"({"wikiId":"1"})"}, 1, "`wikiId`"},
      {{"invoke", "chat_history", R"({"wikiId":1.5})"}, 1, "`chat_history`"},
      {{"invoke", "sync_chat_history", R"({"wikiId":1,"turns":[{"id":"x"}]})"}, 1, "`turns`"},
      {{"invoke", "clear_chat_history", R"({"wikiId":99999999999999999999})"}, 1, "`wikiId`"},
      {{"invoke", "clear_chat_history", R"({"wikiId":2})"}, 1, "Wiki non trovata"},
      {{"invoke", "Clear_Chat_History", R"({"wikiId":1})"}, 1, "comando sconosciuto: `Clear_Chat_History`"},
      {{"invoke", "CLEAR_CHAT_HISTORY", R"({"wikiId":1})"}, 1, "comando sconosciuto"},
      {{"invoke", "elimina_tutto", "{}"}, 1, "comando sconosciuto"},
      {{"invoke", "clear_chat_history", R"({"wikiId":1)"}, 2, "argomenti JSON non validi"},
      {{"invoke", "clear_chat_history", "[1]"}, 2, "oggetto JSON"},
      {{"invoke", "clear_chat_history", "1"}, 2, "oggetto JSON"},
  };
  for (const auto& c : cases) {
    auto run = run_cli(data(), c.arguments);
    // arguments[1] is the command name, printed to tell which case failed.
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments[1] << " " << run.err;
    EXPECT_NE(run.err.find(c.error_part), std::string::npos) << run.err;
    // A failure writes nothing on standard output, so a script parsing it as JSON never sees half
    // a result.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST(StartUpFailure, PlainFileWhereDataFolderShouldBe) {
  TempDir dir;
  // A plain file sits where the app's own folder would be made inside the data folder, so setup
  // cannot create it.
  write_file(dir / "dati" / "it.corvia.wikiai", "non toccare");
  auto run = run_cli(dir / "dati", {"invoke", "list_wikis"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(run.err.starts_with("Failed to setup app: ")) << run.err;
  // The failed start must leave the file's bytes as they were.
  EXPECT_EQ(read_file(dir / "dati" / "it.corvia.wikiai"), "non toccare");
}

TEST(FriendlyCommands, CreateAndListForPeopleAndScripts) {
  TempDir dir;
  std::filesystem::create_directories(dir / "archivio");
  // The folder name is made from the wiki name: "Contratti 2024" becomes "contratti-2024". The
  // language is free text and is stored as given.
  auto created = run_cli(dir / "dati", {"wiki", "create", "Contratti 2024", (dir / "archivio").string(), "--language", "English"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_NE(created.out.find("contratti-2024"), std::string::npos) << created.out;
  auto listed = run_cli(dir / "dati", {"wiki", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0);
  auto list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["language"], "English");
  // A name made only of symbols is refused with exit 1 and exactly this one line.
  auto refused = run_cli(dir / "dati", {"wiki", "create", "***", (dir / "archivio").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "nome Wiki non valido\n");
  // Only the presence of the "chip" key is checked, since the rest of the machine report varies
  // between machines.
  auto info = run_cli(dir / "dati", {"sysinfo", "--json"});
  ASSERT_EQ(info.exit_code, 0);
  EXPECT_TRUE(Json::parse(info.out).contains("chip"));
}

}  // namespace
}  // namespace corvia::testing

namespace corvia::testing {
namespace {

TEST(ImportCommand, EventsComeScanningFirstThenIndexing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "archivio");
  write_file(dir / "docs" / "a.txt", "Alfa.");
  write_file(dir / "docs" / "b.md", "# Beta\n\nTesto.");
  ASSERT_EQ(run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  // With --events, progress goes to standard error as one JSON line per event, while the final
  // report stays on standard output.
  auto run = run_cli(dir / "dati", {"invoke", "import_documents",
                                    Json{{"wikiId", 1}, {"paths", {(dir / "docs").string()}}}.dump(), "--events"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<Json> events;
  std::istringstream lines(run.err);
  // Every line on standard error must parse as an import-progress event; any other text there
  // would make the parse fail.
  for (std::string line; std::getline(lines, line);) {
    const Json event = Json::parse(line);
    ASSERT_EQ(event["event"], "import-progress") << line;
    events.push_back(event["payload"]);
  }
  // Every event has every key, in this order: the first versions' four among the new ones.
  const std::vector<std::string> keys = {"wikiId",    "phase",      "processed",   "total",        "currentFile",
                                         "filesDone", "filesTotal", "workDone",    "workTotal",    "currentPage",
                                         "currentPages", "documentCount", "chunkCount"};
  // Comparing the list of names checks both that no key is missing and that the keys come in this
  // order.
  for (const Json& payload : events) {
    std::vector<std::string> names;
    for (const auto& [name, value] : payload.items()) names.push_back(name);
    EXPECT_EQ(names, keys) << payload.dump();
  }
  // Two small files go in faster than one event interval: the first and the last are always sent,
  // those in between only when their time has come.
  ASSERT_GE(events.size(), 3u);
  // The first event is always the scanning one, with every count at zero and null page fields.
  EXPECT_EQ(events.front().dump(),
            R"({"wikiId":1,"phase":"scanning","processed":0,"total":0,"currentFile":"","filesDone":0,"filesTotal":0,)"
            R"("workDone":0,"workTotal":0,"currentPage":null,"currentPages":null,"documentCount":0,"chunkCount":0})");
  // By the second event the import is indexing: it names a.txt and already knows both files.
  EXPECT_EQ(events[1]["phase"], "indexing");
  EXPECT_EQ(events[1]["currentFile"], "a.txt");
  EXPECT_EQ(events[1]["filesTotal"], 2);
  const Json& last = events.back();
  EXPECT_EQ(last["currentFile"], "");
  EXPECT_EQ(last["processed"], 2);
  EXPECT_EQ(last["filesDone"], 2);
  EXPECT_EQ(last["workDone"], last["workTotal"]);
  // The two files hold 19 bytes: "Alfa." is 5 and "# Beta\n\nTesto." is 14, and workTotal must
  // exceed that.
  EXPECT_GT(last["workTotal"].get<double>(), 19.0) << "the files' 19 bytes and more";
  // Each of the two small files makes a single chunk.
  EXPECT_EQ(last["documentCount"], 2);
  EXPECT_EQ(last["chunkCount"], 2);
  EXPECT_EQ(Json::parse(run.out)["imported"], 2);
  // An empty list gets the scanning event, then the import's own single last event.
  auto empty = run_cli(dir / "dati", {"invoke", "import_documents", R"({"wikiId":1,"paths":[]})", "--events"});
  ASSERT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out,
            "{\"imported\":0,\"skipped\":0,\"failed\":[],\"chunks\":0,\"items\":[],\"notReached\":0,\"interrupted\":null}\n");
  EXPECT_EQ(std::count(empty.err.begin(), empty.err.end(), '\n'), 2) << empty.err;
  // The last event carries the wiki's counts left by the first import, 2 documents and 2 chunks,
  // not zeros.
  EXPECT_NE(empty.err.find(R"("filesDone":0,"filesTotal":0,"workDone":0,"workTotal":0,"currentPage":null,"currentPages":null,"documentCount":2,"chunkCount":2})"),
            std::string::npos)
      << "the last event tells the wiki's counts as they are: " << empty.err;
  // Importing the same folder again through the friendly command stores nothing new: both files
  // are counted as unchanged.
  auto people = run_cli(dir / "dati", {"import", "1", (dir / "docs").string()});
  ASSERT_EQ(people.exit_code, 0);
  EXPECT_NE(people.out.find("Invariati: 2"), std::string::npos) << people.out;
  // There is no wiki 7 in this data folder, so the import stops with exit 1 and only this message.
  auto missing = run_cli(dir / "dati", {"import", "7", (dir / "docs").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Wiki non trovata\n");
}

}  // namespace
}  // namespace corvia::testing

#include "lm-standin/standin.hpp"

namespace corvia::testing {
namespace {

// The whole road through the real program: create, import, ask the stand-in, read the
// history back; the token travels in a file, never on the command line.
TEST(AskCommand, AnswersWithCitationsAndKeepsTheConversation) {
  TempDir dir;
  lm_standin::Script script;
  // The server requires this token. The file written below ends in a newline, so the header check
  // later shows the program strips it before sending.
  script.token = "segreto";
  lm_standin::Server server(script);
  ASSERT_TRUE(server.start().has_value());
  std::filesystem::create_directories(dir / "archivio");
  write_file(dir / "docs" / "contratto.md", "# Affitto\n\nIl canone di affitto \xC3\xA8 di 800 euro al mese.\n");
  write_file(dir / "token.txt", "segreto\n");
  ASSERT_EQ(run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  ASSERT_EQ(run_cli(dir / "dati", {"import", "1", (dir / "docs").string()}).exit_code, 0);
  // The endpoint is the local server's address; the token comes from the file, never as an
  // argument.
  const std::vector<std::string> ask = {"ask", "1", "Quanto costa il canone di affitto?", "--model", "qwen/qwen3-4b",
                                        "--endpoint", server.endpoint(), "--token-file", (dir / "token.txt").string()};
  auto people = run_cli(dir / "dati", ask);
  ASSERT_EQ(people.exit_code, 0) << people.err;
  // Plain output lists each source as "[Fonte N]" followed by the document name.
  EXPECT_NE(people.out.find("[Fonte 1] contratto.md"), std::string::npos) << people.out;
  // The copy keeps every option, changes only the question at index 2, and asks for JSON.
  auto scripted = ask;
  scripted[2] = "E la scadenza del canone?";
  scripted.push_back("--json");
  auto json = run_cli(dir / "dati", scripted);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto answer = Json::parse(json.out);
  EXPECT_EQ(answer["citations"][0]["documentName"], "contratto.md");
  EXPECT_EQ(answer["insufficientSources"], false);
  // The second question carried the first one as recent conversation.
  const auto requests = server.requests();
  // One request per ask. The second request's input carries the first question after "Utente: ",
  // proving the stored conversation was sent along.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(Json::parse(requests[1].body)["input"].get<std::string>().find("Utente: Quanto costa il canone di affitto?"),
            std::string::npos);
  // The header holds the token without the file's trailing newline.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer segreto");
  auto history = run_cli(dir / "dati", {"history", "1", "--json"});
  // Both asks were stored as turns in this fresh data folder.
  EXPECT_EQ(Json::parse(history.out).size(), 2u);
  // An endpoint that is not on the loopback is refused with exit 1 and the reason.
  auto refused = run_cli(dir / "dati", {"ask", "1", "Quanto costa il canone?", "--model", "m", "--endpoint",
                                        "http://10.1.2.3:1234"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "provider AI: l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost\n");
}

}  // namespace
}  // namespace corvia::testing

namespace corvia::testing {
namespace {

// `ask --ranking`: the name chosen reaches the command (the plural "affitti" is found through
// its Italian stem, not as an exact word), the default is italian, and any other name is
// stopped by the parser with the reason, before the data folder is opened or a server asked.
TEST(AskCommand, RankingIsChosenByNameAndAnyOtherStopsTheParser) {
  TempDir dir;
  lm_standin::Script script;
  // The default script sets no token, and this test passes no --token-file.
  lm_standin::Server server(script);
  ASSERT_TRUE(server.start().has_value());
  std::filesystem::create_directories(dir / "archivio");
  write_file(dir / "docs" / "contratto.md", "# Affitto\n\nIl canone di affitto \xC3\xA8 di 800 euro al mese.\n");
  ASSERT_EQ(run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  ASSERT_EQ(run_cli(dir / "dati", {"import", "1", (dir / "docs").string()}).exit_code, 0);
  std::vector<std::string> ask = {"ask", "1", "Quanto costano gli affitti?", "--model", "qwen/qwen3-4b",
                                  "--endpoint", server.endpoint(), "--json"};
  // The question says "affitti" while the document says "affitto": classic ranking misses it,
  // while italian and the default (no option) find it.
  const struct {
    std::vector<std::string> option;
    bool found;
  } chosen[] = {{{"--ranking", "classic"}, false}, {{"--ranking", "italian"}, true}, {{}, true}};
  for (const auto& [option, found] : chosen) {
    auto with = ask;
    with.insert(with.end(), option.begin(), option.end());
    auto run = run_cli(dir / "dati", with);
    const std::string name = option.empty() ? "(default)" : option[1];
    ASSERT_EQ(run.exit_code, 0) << name << ": " << run.err;
    const auto answer = Json::parse(run.out);
    if (found) {
      ASSERT_EQ(answer["citations"].size(), 1u) << name << ": " << run.out;
      EXPECT_EQ(answer["citations"][0]["documentName"], "contratto.md") << name;
    } else {
      // With no passage found, the answer is the fixed database::kNothingFoundAnswer text.
      EXPECT_EQ(answer["answer"], database::kNothingFoundAnswer) << name;
    }
  }
  // Two requests, from italian and the default; the classic run never reached the server.
  EXPECT_EQ(server.requests().size(), 2u);  // the model is asked only when a passage was found
  ask.push_back("--ranking");

  // The names refused include a change of case and the empty string. Each run gets a fresh
  // TempDir, and its data folder must not exist afterwards, proving the parser stops before the
  // folder is opened.
  for (const std::string name : {"classica", "Classic", "exact", ""}) {
    TempDir elsewhere;  // a data folder the parser must not reach
    auto with = ask;
    with.push_back(name);
    auto run = run_cli(elsewhere / "dati", with);
    EXPECT_NE(run.exit_code, 0) << name;
    // The message quotes the refused name and lists the two accepted ones.
    EXPECT_NE(run.err.find("--ranking: \xC2\xAB" + name + "\xC2\xBB non \xC3\xA8 un tipo di ricerca: usa italian o classic"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "dati"));
  }
  // The refused runs sent nothing to the server.
  EXPECT_EQ(server.requests().size(), 2u);
  auto history = run_cli(dir / "dati", {"history", "1", "--json"});
  // Three turns: all three successful asks are stored, including the classic one that found
  // nothing.
  EXPECT_EQ(Json::parse(history.out).size(), 3u);

  auto help = run_cli(dir / "dati", {"ask", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Help shows the option with its default and the allowed values.
  EXPECT_NE(help.out.find("--ranking TEXT:italian|classic"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace corvia::testing

namespace corvia::testing {
namespace {

TEST(SearchCommand, MarksMatchesPastAstralCharactersAndPagesOn) {
  TempDir dir;
  std::filesystem::create_directories(dir / "archivio");
  // Emoji before the matches: the highlights count code points, so the brackets must land
  // around the words and not inside the four-byte characters.
  write_file(dir / "docs" / "casa.md", "\xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0 Il canone della Citt\xC3\xA0 \xF0\x9F\x98\x80 scade.");
  write_file(dir / "docs" / "nota.txt", "Canone invariato.");
  ASSERT_EQ(run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  ASSERT_EQ(run_cli(dir / "dati", {"import", "1", (dir / "docs").string(), "--json"}).exit_code, 0);

  // The partial word "citt" matches the longer word in casa.md, and the brackets wrap the whole
  // matched words. With a limit of 1, a hint gives the offset for the next page.
  auto first = run_cli(dir / "dati", {"search", "1", "canone citt", "--limit", "1"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "1. casa.md\n"
            "   \xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0 Il [canone] della [Citt\xC3\xA0] \xF0\x9F\x98\x80 scade.\n\n"
            "Altri risultati: --offset 1\n");
  auto rest = run_cli(dir / "dati", {"search", "1", "canone citt", "--offset", "1", "--json"});
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  const Json page = Json::parse(rest.out);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["documentName"], "nota.txt");
  // Highlights are start and end positions: "Canone" covers 0 to 6 at the start of nota.txt.
  EXPECT_EQ(page["items"][0]["highlights"], Json::parse("[[0,6]]"));
  // The second page holds the last result, so hasMore is false.
  EXPECT_FALSE(page["hasMore"].get<bool>());

  // The limit must be from 1 to 100. The search command maps to the raw search_passages command,
  // whose name the error reports.
  auto refused = run_cli(dir / "dati", {"search", "1", "canone", "--limit", "0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "argomenti non validi per il comando `search_passages`: `limit` deve essere tra 1 e 100, ricevuto 0\n");

  // Removing a source file after import does not drop it from the wiki: the listing then marks it
  // as missing.
  std::filesystem::remove(dir / "docs" / "nota.txt");
  auto listed = run_cli(dir / "dati", {"documents", "1"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::istringstream lines(listed.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // A header row and one row per document; rows[1] is casa.md, document 1.
  ASSERT_EQ(rows.size(), 3u) << listed.out;
  EXPECT_TRUE(rows[1].starts_with("1     casa.md   md     -       1         ")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with("presente")) << rows[1];
  EXPECT_TRUE(rows[2].ends_with("mancante")) << rows[2];
}

}  // namespace
}  // namespace corvia::testing

#include "app/app_state.hpp"
#include "settings/settings.hpp"

namespace corvia::testing {
namespace {

// What is not given on the command line comes from what the window saved: the address for
// status, models and ask, the model for ask; an option still wins. With nothing saved and no
// --model, ask says what to do before asking anything.
TEST(AskCommand, TakesTheAddressAndModelTheWindowSaved) {
  TempDir dir;
  lm_standin::Script script;
  lm_standin::Server server(script);
  ASSERT_TRUE(server.start().has_value());
  std::filesystem::create_directories(dir / "archivio");
  write_file(dir / "docs" / "contratto.md", "# Affitto\n\nIl canone di affitto \xC3\xA8 di 800 euro al mese.\n");
  ASSERT_EQ(run_cli(dir / "dati", {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  ASSERT_EQ(run_cli(dir / "dati", {"import", "1", (dir / "docs").string()}).exit_code, 0);
  // This run gives no --model and no --endpoint, so both must come from saved settings.
  const std::vector<std::string> ask = {"ask", "1", "Quanto costa il canone di affitto?", "--json"};

  auto unset = run_cli(dir / "dati", ask);
  // With nothing saved and no --model, ask exits 2 with guidance and sends no request.
  EXPECT_EQ(unset.exit_code, 2);
  EXPECT_EQ(unset.err,
            "Nessun modello scelto: indica --model CHIAVE (corvia-wiki-ai models elenca quelli installati) oppure "
            "sceglilo nella finestra.\n");
  EXPECT_TRUE(server.requests().empty());

  // The settings go into the app's folder inside the data folder, which is where the program looks
  // for what the window saved.
  ASSERT_TRUE(settings::write_settings(dir / "dati" / std::string(app::kBundleIdentifier),
                                       settings::Settings{server.endpoint(), "google/gemma-3-12b"}));
  auto saved = run_cli(dir / "dati", ask);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(Json::parse(saved.out)["citations"][0]["documentName"], "contratto.md");
  auto chosen = ask;
  chosen.insert(chosen.end(), {"--model", "qwen/qwen3-4b"});
  ASSERT_EQ(run_cli(dir / "dati", chosen).exit_code, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first ask used the saved model; the second, with --model, used the model given on the
  // command line.
  EXPECT_EQ(Json::parse(requests[0].body)["model"], "google/gemma-3-12b");
  EXPECT_EQ(Json::parse(requests[1].body)["model"], "qwen/qwen3-4b");

  auto status = run_cli(dir / "dati", {"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // status reached the server through the saved address alone.
  EXPECT_EQ(Json::parse(status.out)["serverReachable"], true) << status.out;
  // An address given wins over the saved one (nothing listens on port 9 of the loopback).
  auto elsewhere = run_cli(dir / "dati", {"status", "--json", "--endpoint", "http://127.0.0.1:9"});
  EXPECT_EQ(Json::parse(elsewhere.out)["serverReachable"], false) << elsewhere.out;
}

}  // namespace
}  // namespace corvia::testing
