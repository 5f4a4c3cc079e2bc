// Documents and wikis managed through the command table: a document removed or read again, a
// wiki renamed or taken out of the library (with or without the files it wrote), the refusals
// while an import writes to the wiki, and the conversation saved through the save dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "import/wiki_queue.hpp"
#include "app/running_imports.hpp"
#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace corvia::app {
namespace {

namespace fs = std::filesystem;

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// A save dialog that answers as a test tells it, and counts how often it was asked.
class ScriptedDialogs final : public FileDialogs {
 public:
  std::expected<std::optional<std::string>, std::string> choose_save_path(const SaveDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    return answer;
  }
  std::expected<std::optional<std::string>, std::string> answer = std::optional<std::string>{};
  std::vector<SaveDialogRequest> requests;

 private:
  std::mutex mutex_;
};

// Everything under a folder as it is on disk, links not followed: what each entry is, its
// bytes (or a link's target) and its mode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) what += testing::read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    entries[it->path().lexically_relative(root).string()] = what;
  }
  return entries;
}

class Manage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = start_up(dir_ / "dati");
    ASSERT_TRUE(state.has_value()) << state.error();
    state_ = *state;
    router_.emplace(state_, events_, runtime_, &dialogs_);
    fs::create_directories(dir_ / "archivio");
  }
  std::expected<Json, std::string> call(std::string_view name, const Json& arguments) {
    std::promise<CommandResult> promise;
    EXPECT_TRUE(router_->dispatch(name, arguments, [&](CommandResult r) { promise.set_value(std::move(r)); }));
    auto result = promise.get_future().get();
    if (!result) return std::unexpected(result.error());
    return result->parse();
  }
  std::int64_t make_wiki(const std::string& name) {
    auto created =
        call("create_wiki", Json{{"name", name}, {"language", "Italiano"}, {"rootPath", (dir_ / "archivio").string()}});
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? (*created)["id"].get<std::int64_t>() : -1;
  }
  Json import(std::int64_t wiki, const fs::path& path) {
    auto imported = call("import_documents", Json{{"wikiId", wiki}, {"paths", {path.string()}}});
    EXPECT_TRUE(imported.has_value()) << imported.error();
    return imported.value_or(Json());
  }
  // The documents of a wiki by name: id.
  std::map<std::string, std::int64_t> documents(std::int64_t wiki) {
    std::map<std::string, std::int64_t> out;
    const Json listed = call("list_documents", Json{{"wikiId", wiki}}).value();
    for (const auto& d : listed["documents"]) {
      out[d["name"].get<std::string>()] = d["id"].get<std::int64_t>();
    }
    return out;
  }
  std::vector<std::string> found(std::int64_t wiki, const std::string& query) {
    std::vector<std::string> names;
    auto page = call("search_passages", Json{{"wikiId", wiki}, {"query", query}, {"offset", 0}, {"limit", 20}});
    EXPECT_TRUE(page.has_value()) << page.error();
    const Json items = page ? (*page)["items"] : Json::array();
    for (const auto& item : items) {
      names.push_back(item["documentName"].get<std::string>());
    }
    return names;
  }
  // Rows of the two full-text indexes that a match finds (the stemmed one stores no text, so
  // a passage taken out with the wrong values would stay findable there).
  std::int64_t index_rows(const fs::path& database, const std::string& table, const std::string& match) {
    auto db = database::Connection::open(database);
    EXPECT_TRUE(db.has_value());
    auto statement = db->prepare("SELECT count(*) FROM " + table + " WHERE " + table + " MATCH ?1");
    EXPECT_TRUE(statement.has_value());
    statement->bind(1, std::string_view(match));
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0);
  }
  std::vector<std::string> wiki_names() {
    std::vector<std::string> names;
    const Json listed = call("list_wikis", Json::object()).value();
    for (const auto& w : listed) names.push_back(w["name"].get<std::string>());
    return names;
  }

  testing::TempDir dir_;
  AppState state_;
  NoEvents events_;
  ScriptedDialogs dialogs_;
  Runtime runtime_{2, 1};
  std::optional<CommandRouter> router_;
};

TEST_F(Manage, RemovedDocumentLeavesSearchIndexesAndFolderWithItsNoteAlone) {
  const auto id = make_wiki("Alfa");
  const fs::path root = dir_ / "archivio" / "alfa";
  dir_.write("documenti/zanzariera.md", "# Giardino\n\nLa rete contro gli insetti va montata entro maggio.\n");
  dir_.write("documenti/contratto.md", "# Affitto\n\nIl canone di affitto mensile \xC3\xA8 di 500 euro.\n");
  import(id, dir_ / "documenti");
  auto ids = documents(id);
  ASSERT_EQ(ids.size(), 2u);
  const auto gone = ids["zanzariera.md"];
  const auto kept = ids["contratto.md"];
  // Words recognised on a page of each, as the preview keeps them.
  dir_.write("archivio/alfa/.corvia/ocr-boxes/" + std::to_string(gone) + "-1.json", "{}");
  dir_.write("archivio/alfa/.corvia/ocr-boxes/" + std::to_string(kept) + "-1.json", "{}");
  ASSERT_EQ(found(id, "insetti"), std::vector<std::string>{"zanzariera.md"});
  const fs::path db = root / "wiki.sqlite3";
  ASSERT_EQ(index_rows(db, "chunks_fts", "insetti"), 1);
  ASSERT_EQ(index_rows(db, "chunks_stem", "insett*"), 1);
  ASSERT_EQ(index_rows(db, "chunks_stem", "title : zanzar*"), 1);

  auto removed = call("remove_document", Json{{"wikiId", id}, {"documentId", gone}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, (Json{{"documentId", gone}, {"name", "zanzariera.md"}}));

  EXPECT_TRUE(found(id, "insetti").empty());
  EXPECT_TRUE(found(id, "zanzariera").empty());
  EXPECT_EQ(found(id, "canone"), std::vector<std::string>{"contratto.md"});
  EXPECT_EQ(index_rows(db, "chunks_fts", "insetti"), 0);
  EXPECT_EQ(index_rows(db, "chunks_stem", "insett*"), 0);
  EXPECT_EQ(index_rows(db, "chunks_stem", "title : zanzar*"), 0);  // taken out under its own name
  EXPECT_EQ(index_rows(db, "chunks_stem", "title : contratt*"), 1);
  EXPECT_EQ(index_rows(db, "chunks_fts", "canone"), 1);
  EXPECT_EQ(documents(id), (std::map<std::string, std::int64_t>{{"contratto.md", kept}}));

  EXPECT_FALSE(fs::exists(root / "sources" / ("source-" + std::to_string(gone) + ".md")));
  EXPECT_TRUE(fs::exists(root / "sources" / ("source-" + std::to_string(kept) + ".md")));
  EXPECT_FALSE(fs::exists(root / ".corvia" / "ocr-boxes" / (std::to_string(gone) + "-1.json")));
  EXPECT_TRUE(fs::exists(root / ".corvia" / "ocr-boxes" / (std::to_string(kept) + "-1.json")));
  EXPECT_TRUE(fs::exists(dir_ / "documenti" / "zanzariera.md"));  // the person's file stays
  const auto list = call("list_wikis", Json::object()).value();
  EXPECT_EQ(list[0]["documentCount"], 1);
  EXPECT_EQ(list[0]["chunkCount"], 1);

  // Importing the folder again leaves it out; importing the file itself brings it back, as a
  // new document.
  import(id, dir_ / "documenti");
  EXPECT_TRUE(found(id, "insetti").empty());
  import(id, dir_ / "documenti" / "zanzariera.md");
  EXPECT_EQ(found(id, "insetti"), std::vector<std::string>{"zanzariera.md"});
}

TEST_F(Manage, UnknownWikisAndDocumentsGiveTheUsualErrors) {
  const auto id = make_wiki("Alfa");
  struct Case {
    const char* command;
    Json arguments;
    const char* message;
  };
  const Case cases[] = {
      {"remove_document", Json{{"wikiId", id}, {"documentId", 42}}, "documento non trovato nella wiki"},
      {"remove_document", Json{{"wikiId", id + 9}, {"documentId", 1}}, "Wiki non trovata"},
      {"reread_document", Json{{"wikiId", id}, {"documentId", 42}}, "documento non trovato nella wiki"},
      {"reread_document", Json{{"wikiId", id + 9}, {"documentId", 1}}, "Wiki non trovata"},
      {"rename_wiki", Json{{"wikiId", id + 9}, {"name", "Beta"}}, "Wiki non trovata"},
      {"delete_wiki", Json{{"wikiId", id + 9}, {"files", false}}, "Wiki non trovata"},
      {"delete_wiki", Json{{"wikiId", id + 9}, {"files", true}}, "Wiki non trovata"},
      {"save_chat_transcript", Json{{"wikiId", id + 9}}, "Wiki non trovata"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.arguments);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.arguments.dump();
    EXPECT_EQ(r.error(), c.message) << c.command;
  }
  EXPECT_EQ(wiki_names(), std::vector<std::string>{"Alfa"});
}

// Read again even though nothing changed: the stored passages are replaced by what the file
// gives now (here the stored text was changed behind the wiki's back, as an older reader's
// text would differ), under the same document id, where an import skips the file.
TEST_F(Manage, RereadReadsAnUnchangedFileAgainAndReportsAGoneOne) {
  const auto id = make_wiki("Alfa");
  const fs::path file = dir_.write("documenti/contratto.md", "# Affitto\n\nIl canone mensile \xC3\xA8 di 500 euro.\n");
  import(id, file);
  const auto document = documents(id).at("contratto.md");
  const fs::path db = dir_ / "archivio" / "alfa" / "wiki.sqlite3";
  {
    auto connection = database::Connection::open(db);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("UPDATE chunks SET content='testo di un lettore vecchio'"));
  }
  EXPECT_EQ(import(id, file)["items"][0]["status"], "skipped");
  EXPECT_EQ(found(id, "lettore"), std::vector<std::string>{"contratto.md"});

  auto reread = call("reread_document", Json{{"wikiId", id}, {"documentId", document}});
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ((*reread)["imported"], 1);
  EXPECT_EQ((*reread)["skipped"], 0);
  ASSERT_EQ((*reread)["items"].size(), 1u);
  EXPECT_EQ((*reread)["items"][0]["status"], "imported");
  EXPECT_TRUE(found(id, "lettore").empty());
  EXPECT_EQ(found(id, "canone"), std::vector<std::string>{"contratto.md"});
  EXPECT_EQ(documents(id), (std::map<std::string, std::int64_t>{{"contratto.md", document}}));
  EXPECT_EQ(index_rows(db, "chunks_fts", "canone"), 1);  // replaced, not added

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"gone", [&] { fs::remove(file); },
       "il file non si trova pi\xC3\xB9 in \xC2\xAB" + file.string() + "\xC2\xBB"},
      {"a folder now", [&] { fs::create_directory(file); },
       "\xC2\xAB" + file.string() + "\xC2\xBB non \xC3\xA8 pi\xC3\xB9 un file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto failed = call("reread_document", Json{{"wikiId", id}, {"documentId", document}});
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_EQ((*failed)["imported"], 0);
    ASSERT_EQ((*failed)["items"].size(), 1u);
    EXPECT_EQ((*failed)["items"][0], (Json{{"name", "contratto.md"}, {"status", "failed"}, {"message", c.message}}));
    EXPECT_EQ((*failed)["failed"], Json::array({file.string() + ": " + c.message}));
    EXPECT_EQ(found(id, "canone"), std::vector<std::string>{"contratto.md"});  // the document stays as it was
  }
}

TEST_F(Manage, RenameShowsInTheListAndRetitlesAnUntouchedIndex) {
  const auto alfa = make_wiki("Alfa");
  const auto beta = make_wiki("Beta");
  const fs::path alfa_root = dir_ / "archivio" / "alfa";
  const fs::path beta_root = dir_ / "archivio" / "beta";
  // The person made Beta's index page theirs.
  const std::string edited = "# Beta\n\nLe mie note sulla casa.\n";
  testing::write_file(beta_root / "index.md", edited);

  auto renamed = call("rename_wiki", Json{{"wikiId", alfa}, {"name", "  Contratti di casa  "}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  const auto listed = call("list_wikis", Json::object()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], *renamed);  // the list's own item ("Beta" sorts before "Contratti di casa")
  EXPECT_EQ((*renamed)["name"], "Contratti di casa");
  EXPECT_EQ((*renamed)["id"], alfa);
  EXPECT_EQ((*renamed)["rootPath"], alfa_root.string());  // the folder keeps its name
  EXPECT_EQ(testing::read_file(alfa_root / "index.md"), database::index_page("Contratti di casa", "Italiano"));

  ASSERT_TRUE(call("rename_wiki", Json{{"wikiId", beta}, {"name", "Casa"}}).has_value());
  EXPECT_EQ(testing::read_file(beta_root / "index.md"), edited);
  EXPECT_EQ(wiki_names(), (std::vector<std::string>{"Casa", "Contratti di casa"}));

  for (const std::string bad : {std::string(""), std::string("   "), std::string("!!!"), std::string(81, 'a')}) {
    auto refused = call("rename_wiki", Json{{"wikiId", alfa}, {"name", bad}});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "nome Wiki non valido");
  }
  EXPECT_EQ(wiki_names(), (std::vector<std::string>{"Casa", "Contratti di casa"}));
}

// A wiki with everything it writes: documents (their notes), a conversation, a page's
// recognised words, the database's log while a connection is open.
struct FullWiki {
  std::int64_t id;
  fs::path root;
};

class DeleteWiki : public Manage {
 protected:
  FullWiki full_wiki() {
    const auto id = make_wiki("Alfa");
    const fs::path root = dir_ / "archivio" / "alfa";
    dir_.write("documenti/a.md", "# A\n\nPrimo documento sul canone.\n");
    dir_.write("documenti/b.txt", "Secondo documento sulle spese.\n");
    import(id, dir_ / "documenti");
    const Json turns = Json::parse(
        R"([{"id":"t1","question":"Il canone?","answer":{"answer":"500 euro [Fonte 1]","citations":[],"insufficientSources":false},"error":null,"createdAt":"2025-01-01T00:00:00.000Z"}])");
    EXPECT_TRUE(call("sync_chat_history", Json{{"wikiId", id}, {"turns", turns}}).has_value());
    dir_.write("archivio/alfa/.corvia/ocr-boxes/1-3.json", "{}");
    return {id, root};
  }
};

TEST_F(DeleteWiki, WithoutFilesLeavesTheFolderByteForByte) {
  const auto wiki = full_wiki();
  const auto before = snapshot(wiki.root);
  ASSERT_TRUE(before.contains("chat-history.md"));
  auto deleted = call("delete_wiki", Json{{"wikiId", wiki.id}, {"files", false}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, (Json{{"wikiId", wiki.id}, {"filesRemoved", 0}, {"folderKept", true}}));
  EXPECT_EQ(snapshot(wiki.root), before);
  EXPECT_TRUE(wiki_names().empty());
  EXPECT_EQ(call("chat_history", Json{{"wikiId", wiki.id}}).error(), "Wiki non trovata");
  // The folder is a complete wiki still: made again at the same place, it has its documents.
  const auto again = make_wiki("Alfa");
  EXPECT_EQ(documents(again).size(), 2u);
}

TEST_F(DeleteWiki, WithFilesRemovesOnlyWhatTheWikiWrote) {
  const auto wiki = full_wiki();
  // What is not the wiki's: a person's document and notes beside the wiki's, a file nobody
  // knows, a note named like the wiki's for a document it does not have, an index page and a
  // folder of the person's, and a link to a file outside (the link stays, its target too).
  const std::map<std::string, std::string> theirs = {
      {"contratto.pdf", "%PDF-1.4 del proprietario"},
      {"appunti.txt", "chi sa"},
      {"sources/mia-nota.md", "# Mia"},
      {"sources/source-99.md", "non di questa wiki"},
      {"entities/persona.md", "# Mario"},
      {"concepts/.nascosto", "x"},
  };
  for (const auto& [path, bytes] : theirs) testing::write_file(wiki.root / path, bytes);
  const fs::path outside = dir_.write("fuori/bersaglio.md", "da non toccare");
  fs::create_symlink(outside, wiki.root / "sources" / "source-1.md.link");
  fs::create_symlink(outside, wiki.root / ".corvia" / "ocr-boxes" / "2-1.json");
  // The database's log is there while a connection is open.
  auto open = database::Connection::open(wiki.root / "wiki.sqlite3");
  ASSERT_TRUE(open && open->exec("SELECT count(*) FROM documents"));
  ASSERT_TRUE(fs::exists(wiki.root / "wiki.sqlite3-wal"));
  const auto before = snapshot(wiki.root);

  auto deleted = call("delete_wiki", Json{{"wikiId", wiki.id}, {"files", true}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  // The database, its -wal and -shm, index.md, chat-history.md, two notes, one page's words.
  EXPECT_EQ(*deleted, (Json{{"wikiId", wiki.id}, {"filesRemoved", 8}, {"folderKept", true}}));
  auto after = snapshot(wiki.root);
  std::map<std::string, std::string> expected;
  for (const auto& [path, what] : before) {
    if (theirs.contains(path) || path.find(".link") != std::string::npos || path == ".corvia/ocr-boxes/2-1.json") {
      expected[path] = what;
    }
  }
  // The folders holding what stays stay; the wiki's empty ones (synthesis) go.
  for (const char* folder : {"sources", "entities", "concepts", ".corvia", ".corvia/ocr-boxes"}) {
    expected[folder] = before.at(folder);
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(testing::read_file(outside), "da non toccare");
  EXPECT_TRUE(wiki_names().empty());
}

TEST_F(DeleteWiki, WithFilesRemovesTheFolderWhenNothingElseIsLeftAndKeepsAnEditedIndex) {
  auto wiki = full_wiki();
  auto deleted = call("delete_wiki", Json{{"wikiId", wiki.id}, {"files", true}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  // The database, index.md, chat-history.md, two notes, one page's words.
  EXPECT_EQ(*deleted, (Json{{"wikiId", wiki.id}, {"filesRemoved", 6}, {"folderKept", false}}));
  EXPECT_FALSE(fs::exists(wiki.root));
  EXPECT_TRUE(fs::exists(dir_ / "documenti" / "a.md"));
  EXPECT_EQ(call("delete_wiki", Json{{"wikiId", wiki.id}, {"files", true}}).error(), "Wiki non trovata");

  // An index page the person rewrote is theirs: it stays, and with it the folder.
  wiki = full_wiki();
  testing::write_file(wiki.root / "index.md", "---\ntitle: \"Alfa\"\n---\n\n# Le mie cose\n");
  deleted = call("delete_wiki", Json{{"wikiId", wiki.id}, {"files", true}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["folderKept"], true);
  EXPECT_EQ(snapshot(wiki.root).size(), 1u);
  EXPECT_EQ(testing::read_file(wiki.root / "index.md"), "---\ntitle: \"Alfa\"\n---\n\n# Le mie cose\n");
}

// While an import writes to a wiki, the changes that would clash with it are refused with an
// Italian message and change nothing; the import completes whole, its index sound; once it
// is over the same changes go through.
TEST_F(Manage, ChangesAreRefusedWhileAnImportWritesToTheWiki) {
  const auto id = make_wiki("Alfa");
  const auto other = make_wiki("Beta");
  dir_.write("documenti/contratto.md", "# Affitto\n\nIl canone mensile \xC3\xA8 di 500 euro.\n");
  import(id, dir_ / "documenti" / "contratto.md");
  const auto document = documents(id).at("contratto.md");
  // Scanned pages: the import takes seconds, in OCR helpers we can see at work.
  const fs::path scans = dir_.mkdir("scansioni");
  const fs::path scan = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "scan-12.pdf";
  fs::copy_file(scan, scans / "scansione.pdf");
  std::promise<CommandResult> imported;
  ASSERT_TRUE(router_->dispatch("import_documents", Json{{"wikiId", id}, {"paths", {scans.string()}}},
                                [&](CommandResult r) { imported.set_value(std::move(r)); }));
  for (int i = 0; i < 2000 && !running_imports().running(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(running_imports().running(id));

  const std::string refused =
      "\xC3\x88 in corso un'importazione in questa wiki: attendi che finisca o interrompila, poi riprova";
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, Json>>{
           {"remove_document", Json{{"wikiId", id}, {"documentId", document}}},
           {"reread_document", Json{{"wikiId", id}, {"documentId", document}}},
           {"delete_wiki", Json{{"wikiId", id}, {"files", true}}},
           {"delete_wiki", Json{{"wikiId", id}, {"files", false}}}}) {
    auto r = call(command, arguments);
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(), refused) << command;
  }
  // Another wiki is not held up.
  EXPECT_TRUE(call("rename_wiki", Json{{"wikiId", other}, {"name", "Gamma"}}).has_value());

  auto result = imported.get_future().get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->parse()["imported"], 1);
  EXPECT_TRUE(fs::exists(dir_ / "archivio" / "alfa"));
  auto db = database::Connection::open(dir_ / "archivio" / "alfa" / "wiki.sqlite3");
  ASSERT_TRUE(db);
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->column_text(0), "ok");
  EXPECT_TRUE(db->exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"));
  EXPECT_EQ(found(id, "canone"), std::vector<std::string>{"contratto.md"});

  auto removed = call("remove_document", Json{{"wikiId", id}, {"documentId", document}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(found(id, "canone").empty());
  EXPECT_EQ(documents(id), (std::map<std::string, std::int64_t>{{"scansione.pdf", document + 1}}));
}

// A writer holding the wiki's turn that the list of running imports does not know of yet (an
// import or a sync between its registration and its first file, one of this process's command
// line): a removal is refused all the same, and goes through once the turn is given back.
TEST_F(Manage, ChangesAreRefusedWhileAWriterHoldsTheWikisTurn) {
  const auto id = make_wiki("Alfa");
  dir_.write("documenti/contratto.md", "# Affitto\n\nIl canone mensile \xC3\xA8 di 500 euro.\n");
  import(id, dir_ / "documenti" / "contratto.md");
  const auto document = documents(id).at("contratto.md");
  const std::string refused =
      "\xC3\x88 in corso un'importazione in questa wiki: attendi che finisca o interrompila, poi riprova";
  {
    auto turn = importer::wiki_queue().wait(importer::wiki_queue_key(dir_ / "archivio" / "alfa"));
    ASSERT_TRUE(turn.has_value());
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, Json>>{
             {"remove_document", Json{{"wikiId", id}, {"documentId", document}}},
             {"delete_wiki", Json{{"wikiId", id}, {"files", false}}}}) {
      auto r = call(command, arguments);
      ASSERT_FALSE(r.has_value()) << command;
      EXPECT_EQ(r.error(), refused) << command;
    }
  }
  ASSERT_TRUE(call("remove_document", Json{{"wikiId", id}, {"documentId", document}}).has_value());
  EXPECT_TRUE(documents(id).empty());
}

TEST_F(Manage, TranscriptGoesWhereTheDialogSaysOrNowhere) {
  const auto id = make_wiki("Casa al mare");
  // An empty conversation: nothing to save, and no dialog is opened for it.
  auto empty = call("save_chat_transcript", Json{{"wikiId", id}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "La conversazione \xC3\xA8 vuota: non c'\xC3\xA8 nulla da salvare.");
  EXPECT_TRUE(dialogs_.requests.empty());

  const Json turns = Json::parse(
      R"([{"id":"t1","question":"Quanto costa?","answer":{"answer":"500 euro [Fonte 1]","citations":[{"documentName":"contratto.pdf","documentPath":"/c.pdf","page":3,"section":null,"excerpt":"x","wikiPath":null}],"insufficientSources":false},"error":null,"createdAt":"2025-01-01T00:00:00.000Z"}])");
  ASSERT_TRUE(call("sync_chat_history", Json{{"wikiId", id}, {"turns", turns}}).has_value());
  const auto stored = database::chat_history(state_.registry_path, id).value();

  const fs::path target = dir_ / "esportata.md";
  dialogs_.answer = std::optional<std::string>(target.string());
  auto saved = call("save_chat_transcript", Json{{"wikiId", id}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (Json{{"path", target.string()}}));
  EXPECT_EQ(testing::read_file(target), database::chat_transcript_markdown("Casa al mare", stored));
  ASSERT_EQ(dialogs_.requests.size(), 1u);
  EXPECT_EQ(dialogs_.requests[0].title, "Salva la conversazione");
  EXPECT_EQ(dialogs_.requests[0].suggested_name, "conversazione-casa-al-mare.md");

  fs::remove(target);
  dialogs_.answer = std::optional<std::string>{};  // the person cancels
  auto cancelled = call("save_chat_transcript", Json{{"wikiId", id}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(fs::exists(target));

  dialogs_.answer = std::unexpected(std::string("risposta della finestra di dialogo non valida"));
  EXPECT_EQ(call("save_chat_transcript", Json{{"wikiId", id}}).error(), "risposta della finestra di dialogo non valida");

  // A front end without a save dialog (the command line) says so.
  CommandRouter without(state_, events_, runtime_);
  std::promise<CommandResult> reply;
  ASSERT_TRUE(without.dispatch("save_chat_transcript", Json{{"wikiId", id}}, [&](CommandResult r) { reply.set_value(std::move(r)); }));
  auto result = reply.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "la conversazione si salva dalla finestra dell'applicazione (qui non c'\xC3\xA8 una finestra di dialogo)");
}

}  // namespace
}  // namespace corvia::app
