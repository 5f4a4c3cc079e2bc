// The sync of a wiki with its sources: real folders, real files, the real import and index.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "database/passage_search.hpp"
#include "database/source_note.hpp"
#include "database/sources.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "database/wiki_manage.hpp"
#include "documents/extract.hpp"
#include "import/import.hpp"
#include "import/wiki_queue.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"
#include "sync/sync.hpp"

namespace corvia::sync {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::query_int64;
using testing::read_file;
using testing::write_file;

const std::string kAffitto = "Il contratto di affitto scade a marzo.";
const std::string kBollette = "# Bollette\n\nLa bolletta della luce arriva ogni due mesi.";
const std::string kCanone = "Il canone annuo \xC3\xA8 di mille euro.";

// Sets a file's modification time `seconds` after its current one (a later save).
void shift_mtime(const fs::path& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SyncTest : public testing::WikiFixture {
 protected:
  void SetUp() override {
    WikiFixture::SetUp();
    docs_ = dir_ / "docs";
    write_file(docs_ / "a.txt", kAffitto);
    write_file(docs_ / "b.md", kBollette);
    write_file(docs_ / "sub" / "c.txt", kCanone);
  }

  importer::ImportResult import(const std::vector<fs::path>& paths) {
    auto result = importer::import_documents_with_progress(registry(), id_, paths, {});
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? *result : importer::ImportResult{};
  }

  // Every file the sync reads goes through this reader; `reads_` names them.
  importer::ImportOptions counting() {
    importer::ImportOptions options;
    options.extractor = [this](const fs::path& path, std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        reads_.push_back(path.filename().string());
      }
      return documents::extract(path, std::move(stop));
    };
    return options;
  }

  SyncReport sync(const importer::ImportOptions& options) {
    auto report = sync_wiki(registry(), id_, options);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report ? *report : SyncReport{};
  }
  SyncReport sync() { return sync(counting()); }

  std::vector<std::string> reads() {
    std::lock_guard lock(mutex_);
    auto out = reads_;
    reads_.clear();
    return out;
  }

  static std::vector<std::string> lines(const SyncReport& report) {
    std::vector<std::string> out;
    for (const auto& item : report.import.items) out.push_back(item.status + " " + item.name + ": " + item.message);
    return out;
  }

  Connection db() {
    auto c = Connection::open(root_ / "wiki.sqlite3");
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  std::int64_t count(const std::string& sql) {
    auto c = db();
    return query_int64(c, sql).value_or(-1);
  }
  // "name path" of every document, by name.
  std::vector<std::string> documents() {
    auto c = db();
    auto s = c.prepare("SELECT name, original_path FROM documents ORDER BY name");
    std::vector<std::string> out;
    while (s && s->step().value_or(false)) out.push_back(s->column_text(0) + " " + s->column_text(1));
    return out;
  }
  std::vector<std::string> names() {
    auto c = db();
    auto s = c.prepare("SELECT name FROM documents ORDER BY name");
    std::vector<std::string> out;
    while (s && s->step().value_or(false)) out.push_back(s->column_text(0));
    return out;
  }
  // Names of the documents whose passages the search finds for `word`.
  std::vector<std::string> found(const std::string& word) {
    auto page = database::search_passages(root_, word, 0, 20);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& hit : page->items) out.push_back(hit.document_name);
    }
    return out;
  }
  // The index agrees with itself: both full-text indexes hold exactly the passages, every
  // document has its note and no note is left of a document that is gone.
  void expect_consistent() {
    auto c = db();
    EXPECT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"));
    EXPECT_TRUE(c.exec("INSERT INTO chunks_stem(chunks_stem, rank) VALUES('integrity-check', 0)"));
    EXPECT_EQ(query_int64(c, "SELECT count(*) FROM chunks WHERE document_id NOT IN (SELECT id FROM documents)").value(), 0);
    std::set<std::string> notes;
    for (const auto& entry : fs::directory_iterator(root_ / "sources")) notes.insert(entry.path().filename().string());
    std::set<std::string> expected;
    auto s = c.prepare("SELECT id FROM documents");
    while (s && s->step().value_or(false)) expected.insert("source-" + std::to_string(s->column_int64(0)) + ".md");
    EXPECT_EQ(notes, expected);
  }

  fs::path docs_;
  std::mutex mutex_;
  std::vector<std::string> reads_;
};

TEST_F(SyncTest, NothingChangedOpensNoFileAndChangesNothing) {
  import({docs_});
  const auto before = documents();
  const auto report = sync();
  EXPECT_EQ(reads(), std::vector<std::string>{});
  EXPECT_EQ(to_json(report).dump(),
            R"({"imported":0,"skipped":3,"removed":0,"moved":0,"unreachable":0,"failed":[],"chunks":0,"items":[],)"
            R"("notReached":0,"interrupted":null})");
  EXPECT_EQ(documents(), before);
  expect_consistent();
}

// The proof that a file with its stored size and time is not opened: its bytes changed behind
// an unchanged stamp, and the wiki still holds the old ones.
TEST_F(SyncTest, AFileChangedBehindItsStoredStampIsNotRead) {
  import({docs_});
  struct stat st {};
  ASSERT_EQ(::stat((docs_ / "a.txt").c_str(), &st), 0);
  std::string same_size = kAffitto;
  same_size.replace(same_size.find("marzo"), 5, "april");
  write_file(docs_ / "a.txt", same_size);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (docs_ / "a.txt").c_str(), times, 0), 0);
  const auto report = sync();
  EXPECT_EQ(reads(), std::vector<std::string>{});
  EXPECT_TRUE(report.import.items.empty());
  EXPECT_EQ(found("marzo"), std::vector<std::string>{"a.txt"});
  // Its time moves on (a later save): now it is read, and the hash says it changed.
  shift_mtime(docs_ / "a.txt", 5);
  const auto again = sync();
  EXPECT_EQ(reads(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(lines(again), std::vector<std::string>{"imported a.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"});
  EXPECT_EQ(found("marzo"), std::vector<std::string>{});
  EXPECT_EQ(found("april"), std::vector<std::string>{"a.txt"});
}

// One change to the folder between an import and a sync, and what the sync makes of it. Paths in
// the messages are the canonical ones the import remembered.
struct Change {
  const char* name;
  std::function<void(const fs::path& docs)> make;
  std::vector<std::string> items;  // "status name: message", "%" standing for the docs folder
  std::vector<std::string> reads;
  std::vector<std::string> documents_after;  // names
  std::uint64_t skipped;
};

TEST_F(SyncTest, EachChangeOfTheFolder) {
  const std::string stay = ", i suoi documenti restano";
  const std::vector<Change> changes = {
      {"a new file",
       [](const fs::path& d) { write_file(d / "d.txt", "La caldaia va revisionata ogni anno."); },
       {"imported d.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"}, {"d.txt"},
       {"a.txt", "b.md", "c.txt", "d.txt"}, 3},
      {"a file changed",
       [](const fs::path& d) { write_file(d / "a.txt", "Il contratto di locazione scade ad aprile."); },
       {"imported a.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"}, {"a.txt"}, {"a.txt", "b.md", "c.txt"}, 2},
      {"a file saved again with the same bytes", [](const fs::path& d) { shift_mtime(d / "a.txt", 10); }, {},
       {"a.txt"}, {"a.txt", "b.md", "c.txt"}, 3},
      {"a file deleted", [](const fs::path& d) { fs::remove(d / "b.md"); }, {"removed b.md: rimosso"}, {},
       {"a.txt", "c.txt"}, 2},
      {"a file renamed", [](const fs::path& d) { fs::rename(d / "a.txt", d / "affitto 2024.txt"); },
       {"moved affitto 2024.txt: spostato da \xC2\xAB%/a.txt\xC2\xBB"}, {}, {"affitto 2024.txt", "b.md", "c.txt"}, 2},
      {"a file moved to another folder",
       [](const fs::path& d) {
         fs::create_directories(d / "altro");
         fs::rename(d / "sub" / "c.txt", d / "altro" / "c.txt");
       },
       {"moved c.txt: spostato da \xC2\xAB%/sub/c.txt\xC2\xBB"}, {}, {"a.txt", "b.md", "c.txt"}, 2},
      {"a file deleted and another made with its bytes, at once",
       [](const fs::path& d) {
         fs::remove(d / "a.txt");
         write_file(d / "sub" / "copia.txt", kAffitto);
       },
       {"moved copia.txt: spostato da \xC2\xAB%/a.txt\xC2\xBB"}, {}, {"b.md", "c.txt", "copia.txt"}, 2},
      {"a file copied (the first is still there)", [](const fs::path& d) { fs::copy_file(d / "a.txt", d / "a2.txt"); },
       {"imported a2.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"}, {"a2.txt"},
       {"a.txt", "a2.txt", "b.md", "c.txt"}, 3},
      {"a sub-folder replaced by a file",
       [](const fs::path& d) {
         fs::remove_all(d / "sub");
         write_file(d / "sub", "ora sono un file");
       },
       {"removed c.txt: rimosso"}, {}, {"a.txt", "b.md"}, 2},
      {"links inside the folder (to a folder outside, to the folder itself)",
       [this](const fs::path& d) {
         write_file(dir_ / "fuori" / "e.txt", "Un documento fuori dalla cartella.");
         fs::create_directory_symlink(dir_ / "fuori", d / "collegamento");
         fs::create_directory_symlink(d, d / "sub" / "giro");
         fs::create_symlink(d / "a.txt", d / "a-link.txt");
       },
       {}, {}, {"a.txt", "b.md", "c.txt"}, 3},
      {"the folder renamed away (a drive unplugged)",
       [](const fs::path& d) { fs::rename(d, d.parent_path() / "docs-vecchi"); },
       {"unreachable docs: non raggiungibile: la cartella \xC2\xAB%\xC2\xBB non c'\xC3\xA8 pi\xC3\xB9" + stay}, {},
       {"a.txt", "b.md", "c.txt"}, 0},
      {"the folder deleted with everything in it", [](const fs::path& d) { fs::remove_all(d); },
       {"unreachable docs: non raggiungibile: la cartella \xC2\xAB%\xC2\xBB non c'\xC3\xA8 pi\xC3\xB9" + stay}, {},
       {"a.txt", "b.md", "c.txt"}, 0},
      {"the folder left empty (a mount point without its drive)",
       [](const fs::path& d) {
         for (const auto& entry : fs::directory_iterator(d)) fs::remove_all(entry.path());
       },
       {"unreachable docs: non raggiungibile: la cartella \xC2\xAB%\xC2\xBB \xC3\xA8 vuota (un disco non collegato?)" +
        stay},
       {}, {"a.txt", "b.md", "c.txt"}, 0},
      {"the folder replaced by a file",
       [](const fs::path& d) {
         fs::remove_all(d);
         write_file(d, "un file al posto della cartella");
       },
       {"unreachable docs: non raggiungibile: al posto della cartella \xC2\xAB%\xC2\xBB c'\xC3\xA8 un file" + stay}, {},
       {"a.txt", "b.md", "c.txt"}, 0},
      {"the folder replaced by a link to its new place",
       [](const fs::path& d) {
         fs::rename(d, d.parent_path() / "docs-nuovi");
         fs::create_directory_symlink(d.parent_path() / "docs-nuovi", d);
       },
       {"unreachable docs: non raggiungibile: al posto della cartella \xC2\xAB%\xC2\xBB c'\xC3\xA8 un collegamento" +
        stay},
       {}, {"a.txt", "b.md", "c.txt"}, 0},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A fresh wiki for each case, over the same three files.
    TearDown();
    fs::remove_all(docs_);
    fs::remove_all(dir_ / "fuori");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("docs")) fs::remove_all(entry.path());
    }
    fs::remove_all(dir_ / "archivio");
    fs::remove(registry());
    SetUp();
    import({docs_});
    const std::string canonical = fs::canonical(docs_).string();
    change.make(docs_);
    const auto report = sync();
    std::vector<std::string> expected;
    for (std::string line : change.items) {
      if (const auto at = line.find('%'); at != std::string::npos) line.replace(at, 1, canonical);
      expected.push_back(line);
    }
    EXPECT_EQ(lines(report), expected);
    EXPECT_EQ(reads(), change.reads);
    EXPECT_EQ(names(), change.documents_after);
    EXPECT_EQ(report.import.skipped, change.skipped);
    EXPECT_EQ(report.import.not_reached, 0u);
    EXPECT_EQ(report.import.interrupted, std::nullopt);
    expect_consistent();
    // A second sync finds nothing more to do, and reads nothing.
    const auto again = sync();
    std::vector<std::string> still;
    for (const auto& item : again.import.items) {
      if (item.status == "unreachable") still.push_back(item.name);
    }
    EXPECT_EQ(again.import.items.size(), still.size()) << ::testing::PrintToString(lines(again));
    EXPECT_EQ(reads(), std::vector<std::string>{});
  }
}

// A deleted file takes its passages, its note and its recognised page words with it; the
// conversation that cited it stays as it was.
TEST_F(SyncTest, ARemovedDocumentLeavesNothingBehindButTheConversation) {
  import({docs_});
  ASSERT_EQ(found("bolletta"), std::vector<std::string>{"b.md"});
  const std::int64_t id = count("SELECT id FROM documents WHERE name='b.md'");
  const fs::path cached = root_ / ".corvia" / "ocr-boxes" / (std::to_string(id) + "-1.json");
  const fs::path other = root_ / ".corvia" / "ocr-boxes" / (std::to_string(id + 100) + "-1.json");
  write_file(cached, "{}");
  write_file(other, "{}");
  {
    auto c = db();
    ASSERT_TRUE(c.exec("INSERT INTO chat_turns(id, question, answer_json, created_at) VALUES('t1', 'Quando arriva "
                       "la bolletta?', '{\"answer\":\"Ogni due mesi [Fonte 1]\"}', '2025-01-01T00:00:00.000Z')"));
  }
  const auto passages_before = count("SELECT count(*) FROM chunks");
  const auto passages_of_b = count("SELECT count(*) FROM chunks WHERE document_id=" + std::to_string(id));
  fs::remove(docs_ / "b.md");
  const auto report = sync();
  EXPECT_EQ(lines(report), std::vector<std::string>{"removed b.md: rimosso"});
  EXPECT_EQ(found("bolletta"), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), passages_before - passages_of_b);
  EXPECT_FALSE(fs::exists(database::source_note_path(root_, id)));
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(count("SELECT count(*) FROM chat_turns WHERE id='t1' AND answer_json LIKE '%Fonte 1%'"), 1);
  expect_consistent();
}

// A moved file keeps its document: the same id and passages, the path and name it has now, and
// the note an import of the file at its new place would have written.
TEST_F(SyncTest, AMovedDocumentKeepsItsPassagesAndGetsTheNoteOfItsNewPlace) {
  import({docs_});
  const std::int64_t id = count("SELECT id FROM documents WHERE name='a.txt'");
  const std::int64_t chunk = count("SELECT id FROM chunks WHERE document_id=" + std::to_string(id));
  fs::create_directories(docs_ / "2024");
  fs::rename(docs_ / "a.txt", docs_ / "2024" / "affitto.txt");
  sync();
  EXPECT_EQ(count("SELECT id FROM documents WHERE name='affitto.txt'"), id);
  EXPECT_EQ(count("SELECT id FROM chunks WHERE document_id=" + std::to_string(id)), chunk);
  // The title of the stemmed index follows the name.
  EXPECT_EQ(found("affitto"), std::vector<std::string>{"affitto.txt"});

  testing::TempDir other;
  ASSERT_TRUE(database::initialize_registry(other / "registry.sqlite3"));
  fs::create_directories(other / "w");
  auto wiki = database::create_wiki(other / "registry.sqlite3", "Beta", "Italiano", other / "w");
  ASSERT_TRUE(wiki.has_value());
  ASSERT_TRUE(importer::import_documents_with_progress(other / "registry.sqlite3", wiki->id,
                                                       {docs_ / "2024" / "affitto.txt"}, {}));
  EXPECT_EQ(read_file(database::source_note_path(root_, id)),
            read_file(database::source_note_path(wiki->root_path, 1)));
  expect_consistent();
}

// Two documents of the same bytes deleted, one file of those bytes made: one is moved, the
// other removed.
TEST_F(SyncTest, OneFileForTwoDocumentsOfTheSameBytesMovesOneAndRemovesTheOther) {
  write_file(docs_ / "a2.txt", kAffitto);
  import({docs_});
  fs::remove(docs_ / "a.txt");
  fs::remove(docs_ / "a2.txt");
  write_file(docs_ / "nuovo.txt", kAffitto);
  const auto report = sync();
  const std::string canonical = fs::canonical(docs_).string();
  EXPECT_EQ(lines(report), (std::vector<std::string>{"removed a2.txt: rimosso",
                                                     "moved nuovo.txt: spostato da \xC2\xAB" + canonical +
                                                         "/a.txt\xC2\xBB"}));
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(report.moved, 1u);
  expect_consistent();
}

TEST_F(SyncTest, AnUnreachableFolderThatComesBackChangesNothing) {
  import({docs_});
  const auto before = documents();
  fs::rename(docs_, dir_ / "altrove");
  EXPECT_EQ(sync().unreachable, 1u);
  EXPECT_EQ(documents(), before);
  fs::rename(dir_ / "altrove", docs_);
  const auto report = sync();
  EXPECT_TRUE(report.import.items.empty()) << ::testing::PrintToString(lines(report));
  EXPECT_EQ(reads(), std::vector<std::string>{});
  EXPECT_EQ(documents(), before);
}

// A remembered file is its own source: deleted, it is removed; its folder gone, it stays.
TEST_F(SyncTest, ARememberedFileIsRemovedWhenDeletedAndKeptWhenItsFolderIsGone) {
  write_file(dir_ / "singolo" / "nota.md", "Una nota sola sul condominio.");
  import({dir_ / "singolo" / "nota.md"});
  const std::string folder = fs::canonical(dir_ / "singolo").string();
  fs::rename(dir_ / "singolo", dir_ / "singolo-altrove");
  EXPECT_EQ(lines(sync()), std::vector<std::string>{"unreachable nota.md: non raggiungibile: la cartella \xC2\xAB" +
                                                    folder + "\xC2\xBB non c'\xC3\xA8 pi\xC3\xB9, il documento resta"});
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  fs::rename(dir_ / "singolo-altrove", dir_ / "singolo");
  // Its neighbours are not the wiki's business.
  write_file(dir_ / "singolo" / "vicina.md", "Una nota che nessuno ha scelto.");
  fs::remove(dir_ / "singolo" / "nota.md");
  EXPECT_EQ(lines(sync()), std::vector<std::string>{"removed nota.md: rimosso"});
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
}

// A remembered file replaced by a folder of the same name: the document goes, and what the
// folder holds, which nobody chose, stays out.
TEST_F(SyncTest, ARememberedFileReplacedByAFolderIsRemovedAndTheFolderNotWalked) {
  import({docs_ / "a.txt"});
  fs::remove(docs_ / "a.txt");
  write_file(docs_ / "a.txt" / "dentro.txt", "Un file che nessuno ha scelto.");
  EXPECT_EQ(lines(sync()), std::vector<std::string>{"removed a.txt: rimosso"});
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
}

TEST_F(SyncTest, TheImportRemembersTheCanonicalFoldersAndFilesItsWalkTakes) {
  write_file(dir_ / "foto.jpg", "jpg");
  fs::create_directory_symlink(docs_, dir_ / "link-docs");
  fs::create_directory_symlink(dir_ / "docs", dir_ / "via");
  import({docs_ / "sub", dir_ / "via" / "a.txt", dir_ / "foto.jpg", dir_ / "manca", dir_ / "link-docs",
          docs_ / "sub" / "c.txt"});
  auto c = db();
  auto sources = database::remembered_sources(c);
  ASSERT_TRUE(sources.has_value());
  const std::string canonical = fs::canonical(docs_).string();
  EXPECT_EQ(*sources, (std::vector<database::Source>{{2, canonical + "/a.txt", database::SourceKind::file},
                                                      {1, canonical + "/sub", database::SourceKind::folder},
                                                      {3, canonical + "/sub/c.txt", database::SourceKind::file}}));
}

// A folder reached through a linked parent is walked where it is, as its documents are stored:
// the sync finds them all unchanged instead of importing them twice.
TEST_F(SyncTest, AFolderImportedThroughALinkedParentIsFoundUnchanged) {
  fs::create_directory_symlink(dir_.path(), dir_ / "scorciatoia");
  import({dir_ / "scorciatoia" / "docs"});
  const auto report = sync();
  EXPECT_TRUE(report.import.items.empty()) << ::testing::PrintToString(lines(report));
  EXPECT_EQ(report.import.skipped, 3u);
  EXPECT_EQ(reads(), std::vector<std::string>{});
}

// The wiki's own folder inside a remembered folder is never walked: the notes a sync writes
// are not imported by the next one.
TEST_F(SyncTest, TheWikisOwnFolderInsideASourceIsLeftOut) {
  import({dir_.path()});
  const auto documents_before = count("SELECT count(*) FROM documents");
  write_file(docs_ / "d.txt", "Il giardino va curato in primavera.");
  const auto report = sync();
  EXPECT_EQ(lines(report), std::vector<std::string>{"imported d.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"});
  EXPECT_EQ(count("SELECT count(*) FROM documents"), documents_before + 1);
  EXPECT_TRUE(sync().import.items.empty());
}

// A document removed by hand stays out while its file stays in the folder: a sync passes over
// it (even changed), a new import of the folder too; importing the file by itself takes it back,
// and the next sync leaves it there.
TEST_F(SyncTest, ADocumentRemovedByHandStaysOutUntilItsFileIsImportedByItself) {
  import({docs_});
  const auto id = count("SELECT id FROM documents WHERE name='b.md'");
  ASSERT_TRUE(database::remove_document(root_, id));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "c.txt"}));

  auto report = sync();
  EXPECT_EQ(lines(report), std::vector<std::string>{});
  EXPECT_EQ(reads(), std::vector<std::string>{});
  write_file(docs_ / "b.md", "Le bollette ora arrivano ogni mese.\n");
  EXPECT_EQ(lines(sync()), std::vector<std::string>{});
  EXPECT_EQ(reads(), std::vector<std::string>{});
  const auto again = import({docs_});
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(found("bollette"), std::vector<std::string>{});

  const auto back = import({docs_ / "b.md"});
  EXPECT_EQ(back.imported, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.md", "c.txt"}));
  EXPECT_EQ(count("SELECT count(*) FROM removed_files"), 0);
  EXPECT_EQ(lines(sync()), std::vector<std::string>{});
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.md", "c.txt"}));
  // Deleted by the sync (its file gone), a document is not "removed by hand": back in the
  // folder, it is imported again.
  fs::remove(docs_ / "a.txt");
  EXPECT_EQ(lines(sync()), std::vector<std::string>{"removed a.txt: rimosso"});
  write_file(docs_ / "a.txt", kAffitto);
  EXPECT_EQ(lines(sync()), std::vector<std::string>{"imported a.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"});
  expect_consistent();
}

// A wiki made by the previous version: no `sources`, no file columns, user_version 1.
class OldWikiTest : public SyncTest {
 protected:
  void make_old() {
    auto c = db();
    ASSERT_TRUE(c.exec("DROP TABLE sources; ALTER TABLE documents DROP COLUMN file_size; "
                       "ALTER TABLE documents DROP COLUMN file_mtime_ns; PRAGMA user_version=1;"));
  }
  std::vector<std::string> rows() {
    auto c = db();
    auto s = c.prepare(
        "SELECT d.id || ' ' || d.name || ' ' || d.original_path || ' ' || d.hash || ' ' || d.kind || ' ' || "
        "(SELECT group_concat(id || ':' || content, '|') FROM chunks WHERE document_id=d.id) FROM documents d ORDER BY d.id");
    std::vector<std::string> out;
    while (s && s->step().value_or(false)) out.push_back(s->column_text(0));
    return out;
  }
};

TEST_F(OldWikiTest, MigrationAddsTheSourcesAndKeepsEveryDocument) {
  import({docs_});
  make_old();
  const auto before = rows();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(database::initialize_wiki(root_ / "wiki.sqlite3"));
  auto c = db();
  EXPECT_EQ(query_int64(c, "PRAGMA user_version").value(), database::kWikiSchemaVersion);
  EXPECT_EQ(query_int64(c, "SELECT count(*) FROM sources").value(), 0);
  EXPECT_EQ(query_int64(c, "SELECT count(*) FROM removed_files").value(), 0);
  EXPECT_EQ(query_int64(c, "SELECT count(*) FROM documents WHERE file_size IS NULL AND file_mtime_ns IS NULL").value(),
            3);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(found("bolletta"), std::vector<std::string>{"b.md"});
  // Once more changes nothing.
  ASSERT_TRUE(database::initialize_wiki(root_ / "wiki.sqlite3"));
  EXPECT_EQ(rows(), before);
}

// Each document stands for its own source: deleted, it goes; a new file beside it is nobody's
// choice and stays out. The first sync reads each file once (no stamps were kept), the next
// none.
TEST_F(OldWikiTest, EachDocumentStandsForItsOwnSourceUntilAFolderIsImported) {
  import({docs_});
  make_old();
  fs::remove(docs_ / "b.md");
  write_file(docs_ / "d.txt", "Il giardino va curato in primavera.");
  const auto report = sync();
  EXPECT_EQ(lines(report), std::vector<std::string>{"removed b.md: rimosso"});
  auto r = reads();
  std::ranges::sort(r);
  EXPECT_EQ(r, (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(report.import.skipped, 2u);
  EXPECT_TRUE(sync().import.items.empty());
  EXPECT_EQ(reads(), std::vector<std::string>{});
  // The whole sub-folder's documents gone with it: one item for the folder, the document stays.
  const std::string sub = fs::canonical(docs_ / "sub").string();
  fs::rename(docs_ / "sub", docs_ / "sub-altrove");
  EXPECT_EQ(lines(sync()), std::vector<std::string>{"unreachable sub: non raggiungibile: la cartella \xC2\xAB" + sub +
                                                    "\xC2\xBB non c'\xC3\xA8 pi\xC3\xB9, i suoi documenti restano"});
  fs::rename(docs_ / "sub-altrove", docs_ / "sub");
  // Importing the folder again makes it a source: the new file comes in with the next sync.
  import({docs_});
  write_file(docs_ / "e.txt", "La cantina va sgomberata.");
  auto last = lines(sync());
  EXPECT_EQ(last, std::vector<std::string>{"imported e.txt: Indicizzato correttamente \xC2\xB7 1 passaggi"});
  expect_consistent();
}

TEST_F(SyncTest, AStopEndsTheSyncBetweenStepsWithTheReportSoFar) {
  import({docs_});
  for (const char* name : {"d1.txt", "d2.txt", "d3.txt", "d4.txt"}) write_file(docs_ / name, std::string("Testo ") + name);
  fs::remove(docs_ / "b.md");
  std::stop_source stop;
  auto options = counting();
  options.read_ahead = false;
  const auto read = options.extractor;
  // The stop comes while the second new file is read: that reading is stopped and the file is
  // not reached.
  options.extractor = [&, calls = std::make_shared<std::atomic<int>>(0)](
                          const fs::path& p, std::stop_token t) -> std::expected<documents::ExtractedDocument,
                                                                                 documents::DocumentError> {
    if (++*calls == 2) {
      stop.request_stop();
      while (!t.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(documents::DocumentError::stopped());
    }
    return read(p, t);
  };
  options.stop = stop.get_token();
  const auto report = sync(options);
  EXPECT_EQ(report.import.interrupted, std::optional<std::string>("aggiornamento interrotto dall'utente"));
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(report.import.imported, 1u);
  EXPECT_EQ(report.import.not_reached, 3u);
  EXPECT_EQ(report.import.items.size() + report.import.not_reached, 5u);
  expect_consistent();
  // The next sync completes it.
  const auto rest = sync();
  EXPECT_EQ(rest.import.imported, 3u);
  EXPECT_EQ(rest.import.interrupted, std::nullopt);
}

// The events are an import's: scanning, then the steps (removals, moves, files read), the last
// with every step done and the wiki's counts as they ended.
TEST_F(SyncTest, ProgressEventsCountEveryStep) {
  import({docs_});
  fs::remove(docs_ / "b.md");
  fs::rename(docs_ / "a.txt", docs_ / "a-nuovo.txt");
  write_file(docs_ / "d.txt", "La caldaia va revisionata ogni anno.");
  std::mutex mutex;
  std::vector<importer::ImportProgress> events;
  auto options = counting();
  options.events = [&](const importer::ImportProgress& p) {
    std::lock_guard lock(mutex);
    events.push_back(p);
  };
  sync(options);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().phase, "scanning");
  EXPECT_EQ(events.front().document_count, 3u);
  const auto& last = events.back();
  EXPECT_EQ(last.phase, "indexing");
  EXPECT_EQ(last.files_done, 3u);
  EXPECT_EQ(last.files_total, 3u);
  EXPECT_EQ(last.current_file, "");
  EXPECT_EQ(last.document_count, std::uint64_t(count("SELECT count(*) FROM documents")));
  EXPECT_EQ(last.chunk_count, std::uint64_t(count("SELECT count(*) FROM chunks")));
  EXPECT_EQ(last.wiki_id, id_);
}

// Two syncs asked for at once: the second waits for the first and then finds its work done;
// an import asked for meanwhile waits as well. Never two at once on one index.
TEST_F(SyncTest, SyncsAndImportsOfOneWikiAreQueued) {
  import({docs_});
  for (int i = 0; i < 6; ++i) write_file(docs_ / ("n" + std::to_string(i) + ".txt"), "Nota numero " + std::to_string(i));
  write_file(dir_ / "altri" / "x.txt", "Un altro documento.");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> first_started{false};
  auto slow = counting();
  const auto read = slow.extractor;
  slow.extractor = [&](const fs::path& p, std::stop_token t) {
    most = std::max(most.load(), ++inside);
    first_started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto out = read(p, t);
    --inside;
    return out;
  };
  slow.read_ahead = false;
  std::optional<SyncReport> first, second;
  std::optional<importer::ImportResult> imported;
  std::thread a([&] { first = sync(slow); });
  while (!first_started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread b([&] { second = sync(slow); });
  std::thread c([&] {
    importer::ImportOptions options;
    options.extractor = slow.extractor;
    options.read_ahead = false;
    imported = *importer::import_documents_with_progress(registry(), id_, {dir_ / "altri"}, {}, options);
  });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1);
  ASSERT_TRUE(first && second && imported);
  EXPECT_EQ(first->import.imported, 6u);
  // Whichever of the other two ran next, the second sync read none of the six again.
  EXPECT_EQ(second->import.imported, 0u);
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 10);
  EXPECT_EQ(importer::wiki_queue().waiting(fs::weakly_canonical(root_).string()), 0u);
  expect_consistent();
}

// A stop asked for while a sync waits for its turn ends it there, having looked at nothing.
TEST_F(SyncTest, AStopWhileWaitingForTheTurnEndsBeforeAnything) {
  import({docs_});
  fs::remove(docs_ / "b.md");
  auto turn = importer::wiki_queue().wait(fs::weakly_canonical(root_).string());
  ASSERT_TRUE(turn.has_value());
  std::stop_source stop;
  auto options = counting();
  options.stop = stop.get_token();
  std::optional<SyncReport> report;
  std::thread waiting([&] { report = sync(options); });
  while (importer::wiki_queue().waiting(fs::weakly_canonical(root_).string()) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.request_stop();
  waiting.join();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->import.interrupted, std::optional<std::string>("aggiornamento interrotto dall'utente"));
  EXPECT_TRUE(report->import.items.empty());
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 3);
}

TEST_F(SyncTest, WatchedPathsAreTheSourcesAndTheFoldersOfLoneDocuments) {
  write_file(dir_ / "singolo" / "nota.md", "Una nota sola.");
  write_file(dir_ / "vecchi" / "v.md", "Un documento di prima.");
  import({docs_, dir_ / "singolo" / "nota.md", docs_ / "sub" / "c.txt", dir_ / "vecchi" / "v.md"});
  {
    // v.md as a wiki made before remembered it: under no source.
    auto c = db();
    ASSERT_TRUE(c.exec("DELETE FROM sources WHERE path LIKE '%/v.md'"));
  }
  auto watched = watched_paths(registry(), id_);
  ASSERT_TRUE(watched.has_value()) << watched.error().message();
  EXPECT_EQ(*watched, (std::vector<WatchedPath>{{fs::canonical(docs_), true},
                                                {fs::canonical(dir_ / "singolo"), false},
                                                {fs::canonical(dir_ / "vecchi"), false}}));
}

}  // namespace
}  // namespace corvia::sync
