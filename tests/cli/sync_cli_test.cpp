// `corvia-wiki-ai sync` as a person runs it: the real program, its text and JSON reports.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

TEST(SyncCli, ReportsEachStatusThenNothingToDo) {
  TempDir dir;
  const fs::path data = dir / "dati";
  fs::create_directories(dir / "archivio");
  ASSERT_EQ(run_cli(data, {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  write_file(dir / "docs" / "a.md", "Il contratto di affitto scade a marzo.\n");
  write_file(dir / "docs" / "b.md", "La bolletta della luce arriva ogni due mesi.\n");
  write_file(dir / "docs" / "resta.md", "Il canone annuo resta invariato.\n");
  write_file(dir / "altra" / "x.md", "Un documento di un'altra cartella.\n");
  auto imported = run_cli(data, {"import", "1", (dir / "docs").string(), (dir / "altra").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;

  fs::remove(dir / "docs" / "b.md");
  fs::rename(dir / "docs" / "a.md", dir / "docs" / "affitto.md");
  write_file(dir / "docs" / "c.md", "La caldaia va revisionata ogni anno.\n");
  fs::rename(dir / "altra", dir / "altra-via");
  auto synced = run_cli(data, {"sync", "1"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  const std::string docs = (dir / "docs").string();
  EXPECT_EQ(synced.out,
            "? altra \xE2\x80\x94 non raggiungibile: la cartella \xC2\xAB" + (dir / "altra").string() +
                "\xC2\xBB non c'\xC3\xA8 pi\xC3\xB9, i suoi documenti restano\n"
                "- b.md \xE2\x80\x94 rimosso\n"
                "> affitto.md \xE2\x80\x94 spostato da \xC2\xAB" + docs + "/a.md\xC2\xBB\n"
                "+ c.md \xE2\x80\x94 Indicizzato correttamente \xC2\xB7 1 passaggi\n"
                "\n"
                "Importati: 1   Invariati: 1   Rimossi: 1   Spostati: 1   Non raggiungibili: 1   Non riusciti: 0   "
                "Passaggi: 1\n");

  fs::rename(dir / "altra-via", dir / "altra");
  auto again = run_cli(data, {"sync", "1", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Json::parse(again.out).dump(),
            R"({"imported":0,"skipped":4,"removed":0,"moved":0,"unreachable":0,"failed":[],"chunks":0,"items":[],)"
            R"("notReached":0,"interrupted":null})");
  auto plain = run_cli(data, {"sync", "1"});
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "Nessun cambiamento.");

  auto unknown = run_cli(data, {"sync", "7"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Wiki non trovata\n");
}

}  // namespace
}  // namespace corvia::testing
