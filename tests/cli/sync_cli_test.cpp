// `corvia-wiki-ai sync` as a person runs it: the real program, its text and JSON reports.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"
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

// A drive that is unplugged: a real file system (a tmpfs, in a mount namespace of the test's
// own, so nothing outside sees it) imported from, then unmounted. What is left is the empty
// folder it was mounted on: the sync removes nothing and says the source is out of reach; once
// the drive is back, nothing has changed.
TEST(SyncCli, ADriveUnmountedRemovesNothingAndComesBackUnchanged) {
  const auto allowed = system::run_process("unshare", {"-m", "true"}, {});
  if (!allowed || allowed->exit_code != 0) GTEST_SKIP() << "no mount namespace here (unshare -m needs root)";
  TempDir dir;
  const fs::path data = dir / "dati";
  const fs::path stick = dir / "chiavetta";
  fs::create_directories(dir / "archivio");
  fs::create_directories(stick);
  ASSERT_EQ(run_cli(data, {"wiki", "create", "Alfa", (dir / "archivio").string()}).exit_code, 0);
  // One namespace for the whole story: the mount lives only as long as it.
  const std::string script = R"(set -e
prog=$1; stick=$2
mount -t tmpfs corvia-chiavetta "$stick"
printf 'Il verbale della riunione di condominio.\n' > "$stick/verbale.md"
printf 'La polizza della casa scade a giugno.\n' > "$stick/polizza.md"
"$prog" import 1 "$stick" --json > /dev/null
umount "$stick"
"$prog" sync 1 --json
mount -t tmpfs corvia-chiavetta "$stick"
printf 'Il verbale della riunione di condominio.\n' > "$stick/verbale.md"
printf 'La polizza della casa scade a giugno.\n' > "$stick/polizza.md"
echo ---
"$prog" sync 1 --json
)";
  system::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=" + data.string()};
  const auto run = system::run_process(
      "unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh", program_path().string(), stick.string()},
      options);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->exit_code, 0) << run->standard_error;
  const std::string& out = run->standard_output;
  const auto split = out.find("---\n");
  ASSERT_NE(split, std::string::npos) << out;

  const Json unplugged = Json::parse(out.substr(0, split));
  EXPECT_EQ(unplugged["unreachable"], 1) << out;
  EXPECT_EQ(unplugged["removed"], 0) << out;
  ASSERT_EQ(unplugged["items"].size(), 1u) << out;
  EXPECT_EQ(unplugged["items"][0]["status"], "unreachable");
  EXPECT_NE(unplugged["items"][0]["message"].get<std::string>().find("vuota"), std::string::npos) << out;

  // Back: the same files (new modification times, same bytes) are recognised, none read as new.
  const Json back = Json::parse(out.substr(split + 4));
  EXPECT_EQ(back["unreachable"], 0) << out;
  EXPECT_EQ(back["removed"], 0) << out;
  EXPECT_EQ(back["imported"], 0) << out;

  // Outside the namespace the folder is empty again; the documents are still in the wiki.
  auto listed = run_cli(data, {"documents", "1", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out)["documents"].size(), 2u) << listed.out;
}

}  // namespace
}  // namespace corvia::testing
