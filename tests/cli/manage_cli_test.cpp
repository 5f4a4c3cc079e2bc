// The command line's management of documents and wikis: remove, reread, wiki rename, and wiki
// delete with its questions on the terminal (a second one for --files, none with --yes).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under a folder, a file with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Folders are recorded too, as "<cartella>", so a folder created or removed counts as a change.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<cartella>";
  }
  return entries;
}

class ManageCli : public ::testing::Test {
 protected:
  // Wiki 1 "Alfa" holds two imported documents; the tests rely on contratto.md getting id 1 and
  // giardino.txt id 2.
  void SetUp() override {
    fs::create_directories(dir_ / "archivio");
    ASSERT_EQ(run_cli(data(), {"wiki", "create", "Alfa", (dir_ / "archivio").string()}).exit_code, 0);
    dir_.write("documenti/contratto.md", "# Affitto\n\nIl canone mensile \xC3\xA8 di 500 euro.\n");
    dir_.write("documenti/giardino.txt", "La siepe va potata a marzo.\n");
    const auto imported = run_cli(data(), {"import", "1", (dir_ / "documenti").string()});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
  }
  fs::path data() const { return dir_ / "dati"; }
  // The wiki's own folder, named from "Alfa" inside the root that was given.
  fs::path root() const { return dir_ / "archivio" / "alfa"; }
  Json wikis() { return Json::parse(run_cli(data(), {"wiki", "list", "--json"}).out); }
  TempDir dir_;
};

TEST_F(ManageCli, RemoveRereadAndRename) {
  // remove takes the document out of the wiki only; removing it again fails with exit 1, and the
  // source file stays.
  auto removed = run_cli(data(), {"remove", "1", "1"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Documento 1 \xC2\xAB" "contratto.md\xC2\xBB rimosso dalla Wiki (il file originale resta dov'\xC3\xA8).\n");
  auto again = run_cli(data(), {"remove", "1", "1", "--json"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "documento non trovato nella wiki\n");
  EXPECT_TRUE(fs::exists(dir_ / "documenti" / "contratto.md"));

  auto reread = run_cli(data(), {"reread", "1", "2", "--json"});
  ASSERT_EQ(reread.exit_code, 0) << reread.err;
  const Json report = Json::parse(reread.out);
  EXPECT_EQ(report["imported"], 1);
  EXPECT_EQ(report["items"][0]["status"], "imported");
  fs::remove(dir_ / "documenti" / "giardino.txt");
  // A reread whose file is gone prints a line for it but exits 1.
  auto gone = run_cli(data(), {"reread", "1", "2"});
  EXPECT_EQ(gone.exit_code, 1);  // printed, but not done
  EXPECT_NE(gone.out.find("! giardino.txt \xE2\x80\x94 il file non si trova pi\xC3\xB9 in"), std::string::npos) << gone.out;

  // A rename changes only the name; the output says the folder stays the same.
  auto renamed = run_cli(data(), {"wiki", "rename", "1", "Casa in affitto"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "Wiki 1 ora si chiama \xC2\xAB" "Casa in affitto\xC2\xBB\n  cartella: " + root().string() +
                             " (non cambia)\n");
  EXPECT_EQ(wikis()[0]["name"], "Casa in affitto");
  auto refused = run_cli(data(), {"wiki", "rename", "7", "Beta", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Wiki non trovata\n");
}

// What the person answers decides: a no (or nothing) to either question changes nothing, a yes
// to the one question without --files takes only the library's entry, yes to both the files.
TEST_F(ManageCli, DeleteAsksFirstAndAgainForTheFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string answers;
    int exit_code;
    int questions;  // asked on standard error
    bool deleted;
    bool files_gone;
  };
  // Answers are fed on standard input. Only "s", "yes" and the other word shown count as yes; "n",
  // "no", an empty line or no input at all count as no. --yes asks nothing.
  const Case cases[] = {
      {"no", {}, "n\n", 1, 1, false, false},
      {"no input at all", {}, "", 1, 1, false, false},
      {"files, yes then no", {"--files"}, "s\nno\n", 1, 2, false, false},
      {"files, no", {"--files"}, "\n", 1, 1, false, false},
      {"yes", {}, "s\n", 0, 1, true, false},
      {"files, yes twice", {"--files"}, "S\xC3\xAC\nyes\n", 0, 2, true, true},
      {"files, --yes", {"--files", "--yes"}, "", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful delete removes the wiki, so it is made again in the same place with its files.
    // The id is read from the list, because the new wiki's id may differ.
    if (wikis().empty()) {  // the case before took it: made again where it was, with its files
      ASSERT_EQ(run_cli(data(), {"wiki", "create", "Alfa", (dir_ / "archivio").string()}).exit_code, 0);
      ASSERT_EQ(run_cli(data(), {"import", "1", (dir_ / "documenti").string()}).exit_code, 0);
    }
    const auto id = wikis()[0]["id"].get<std::int64_t>();
    const auto before = snapshot(root());
    std::vector<std::string> arguments = {"wiki", "delete", std::to_string(id)};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // c.answers becomes the program's standard input.
    const auto run = run_cli(CliCall{data(), arguments, {}, c.answers});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    std::size_t asked = 0;
    // Each question ends with "[s/N]", so counting those counts the questions asked.
    for (auto at = run.err.find("[s/N]"); at != std::string::npos; at = run.err.find("[s/N]", at + 1)) ++asked;
    EXPECT_EQ(asked, static_cast<std::size_t>(c.questions)) << run.err;
    if (c.questions > 0) EXPECT_NE(run.err.find("\xC2\xAB" "Alfa\xC2\xBB (" + std::to_string(id) + ")"), std::string::npos) << run.err;
    EXPECT_EQ(wikis().empty(), c.deleted);
    if (!c.deleted) {
      EXPECT_NE(run.err.find("Annullato"), std::string::npos) << run.err;
      EXPECT_EQ(snapshot(root()), before);
    } else if (!c.files_gone) {
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_NE(run.out.find("resta com'era"), std::string::npos) << run.out;
    } else {
      // With both yes answers the wiki folder, emptied of its files, is removed.
      EXPECT_FALSE(fs::exists(root()));
      EXPECT_NE(run.out.find("era vuota ed \xC3\xA8 stata rimossa"), std::string::npos) << run.out;
    }
    // The source document outside the wiki's folder must survive every case.
    EXPECT_TRUE(fs::exists(dir_ / "documenti" / "contratto.md"));
  }
}

}  // namespace
}  // namespace corvia::testing
