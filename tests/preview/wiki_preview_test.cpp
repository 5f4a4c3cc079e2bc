// The preview through a real wiki: documents imported by the import, passages found by id
// and by a stored citation, PDF pages with their boxes (text layer and recognition, kept in
// the wiki folder), a document moved away, notes and the index read as on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "import/import.hpp"
#include "preview/page_words.hpp"
#include "preview/preview.hpp"
#include "preview/png.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

namespace corvia::preview {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const fs::path generated = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";
const fs::path e2e_documents = fs::path(CORVIA_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / "documents";

// One row of the wiki's chunks table joined to its document; page is optional because the column
// is read with column_optional_int64 and may be NULL.
struct Row {
  std::int64_t id = 0;
  std::int64_t document_id = 0;
  std::optional<std::int64_t> page;
  std::string content;
};

// Paragraphs enough that a passage in the middle has blocks on both sides.
std::string long_note() {
  // A title and nine articles. Only article 5 carries the word that
  // TextPassageComesWithTheNoteBlocksAroundIt searches for, so finding it proves the middle of the
  // note is lit.
  std::string out = "# Regolamento della biblioteca\n\n";
  for (int k = 1; k <= 9; ++k) {
    out += "## Articolo " + std::to_string(k) + "\n\n";
    out += "Il paragrafo numero " + std::to_string(k) + " tratta dei prestiti, delle sale e degli orari";
    out += k == 5 ? " e nomina la cassaforte delle pergamene.\n\n" : ".\n\n";
  }
  return out;
}

// Shares one registry, one wiki and five imported documents across all its tests. Tests that move
// a document rename it back before asserting, so a failure does not leave the shared folder
// changed for later tests.
class WikiPreview : public ::testing::Test {
 protected:
  // Runs once for the suite. It initializes the registry, creates the wiki, copies the two
  // generated PDFs and the workbook, writes two notes, and imports the folder as a whole.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // The registry has to be initialized before create_wiki can add the wiki to it.
    ASSERT_TRUE(database::initialize_registry(registry()));
    fs::create_directories(*dir_ / "archivio");
    auto wiki = database::create_wiki(registry(), "Alfa", "Italiano", *dir_ / "archivio");
    ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
    id_ = wiki->id;
    // The wiki's folder is taken from the result rather than assumed to be archivio; chunk rows,
    // the OCR cache and notes are all looked up under it.
    root_ = wiki->root_path;
    const fs::path docs = dir_->mkdir("documenti");
    fs::copy_file(generated / "text-pages.pdf", docs / "testo.pdf");
    fs::copy_file(generated / "scan-italian.pdf", docs / "scansione.pdf");
    fs::copy_file(e2e_documents / "foglio-misto.xlsx", docs / "foglio.xlsx");
    write_file(docs / "regolamento.md", long_note());
    write_file(docs / "spostato.md", "# Verbale\n\nLa riunione del consiglio approva il bilancio di marzo.\n");
    // The whole documenti folder is passed, so every file copied or written above goes through a
    // single import.
    auto imported = importer::import_documents_with_progress(registry(), id_, {docs}, {});
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    // The streamed message is evaluated only when the assertion fails, so front() is read only
    // when failed has an entry.
    ASSERT_TRUE(imported->failed.empty()) << imported->failed.front();
    // Five, one for each file placed in documenti above.
    ASSERT_EQ(imported->imported, 5u);
  }
  // Resetting ends the TempDir's lifetime at the end of the suite, after the last test has run.
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path registry() { return *dir_ / "registry.sqlite3"; }
  static fs::path document(const std::string& name) { return *dir_ / "documenti" / name; }

  // Reads the chunks straight from the wiki's own database by document name, ordered by id, so
  // .at(k) is the k-th chunk stored. EXPECT is used because the helper returns a value; an empty
  // result is reported, and callers then stop on .at() or [0].
  static std::vector<Row> rows(const std::string& name) {
    auto db = database::Connection::open(root_ / "wiki.sqlite3");
    EXPECT_TRUE(db.has_value());
    auto s = db->prepare(
        "SELECT c.id, c.document_id, c.page, c.content FROM chunks c JOIN documents d ON d.id=c.document_id "
        "WHERE d.name=?1 ORDER BY c.id");
    EXPECT_TRUE(s.has_value());
    s->bind(1, std::string_view(name));
    std::vector<Row> out;
    // step() yields a wrapped bool; dereferencing it ends the loop once no row is left.
    while (*s->step()) {
      out.push_back({s->column_int64(0), s->column_int64(1), s->column_optional_int64(2), s->column_text(3)});
    }
    EXPECT_FALSE(out.empty()) << name;
    return out;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::int64_t id_ = 0;
  static inline fs::path root_;
};

// The words of the page that the boxes name, as tokens, must be the passage's: a page whose
// boxes light other words, or miss a stretch of the passage, fails here.
void expect_boxes_cover_passage(const Json& page, const std::vector<PageWord>& words, const std::string& passage) {
  // Each box in the page JSON is matched against the words of read_pdf_page by exact equality, so
  // the preview must give the very same coordinates. Every coordinate must also lie between 0 and
  // 1.
  std::vector<std::string> lit;
  for (const auto& box : page["words"]) {
    const Box b{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>()};
    for (const auto& w : words) {
      if (w.box == b) lit.push_back(w.text);
    }
    for (const auto& v : box) {
      EXPECT_GE(v.get<double>(), 0.0);
      EXPECT_LE(v.get<double>(), 1.0);
    }
  }
  // Folded tokens are joined in order with a trailing space, so the boxes must follow the
  // passage's word order as well as its words.
  std::string lit_text;
  for (const auto& t : lit) {
    for (const auto& token : tokenize_text(t)) lit_text += token.folded + " ";
  }
  std::string passage_text;
  for (const auto& token : tokenize_text(passage)) passage_text += token.folded + " ";
  EXPECT_EQ(lit_text, passage_text);
}

TEST_F(WikiPreview, TextPdfPassageOpensItsPageWithItsWordsBoxed) {
  const auto passages = rows("testo.pdf");
  // The second chunk of the text PDF is the one stored for page 2, which the assertion below pins.
  const Row& second = passages.at(1);
  ASSERT_EQ(second.page, 2);
  // preview_passage describes where the passage lives, here the PDF view of its page. The boxes
  // come separately from preview_page.
  auto shown = preview_passage(registry(), id_, second.id);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ((*shown)["view"], "pdf");
  EXPECT_EQ((*shown)["kind"], "pdf");
  EXPECT_EQ((*shown)["page"], 2);
  EXPECT_EQ((*shown)["pageCount"], 3);
  EXPECT_EQ((*shown)["missing"], false);
  EXPECT_TRUE((*shown)["message"].is_null());
  EXPECT_EQ((*shown)["documentPath"], document("testo.pdf").string());
  EXPECT_EQ((*shown)["chunkId"], second.id);

  // Passing the chunk id makes preview_page light that passage's words. Without it, or on another
  // page, words comes back empty, as checked below.
  auto page = preview_page(registry(), id_, second.document_id, 2, second.id);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["width"], 595.0);
  EXPECT_EQ((*page)["height"], 842.0);
  EXPECT_EQ((*page)["pageCount"], 3);
  EXPECT_EQ((*page)["recognized"], false);
  // The image is addressed by wiki id, document id and page, in that order.
  EXPECT_EQ((*page)["image"], "corvia://app/preview/" + std::to_string(id_) + "/" +
                                  std::to_string(second.document_id) + "/2.png");
  auto info = read_pdf_page(document("testo.pdf"), 2);
  ASSERT_TRUE(info.has_value());
  expect_boxes_cover_passage(*page, info->words, second.content);

  // Another page of the document shows no boxes; no passage, none either.
  auto other = preview_page(registry(), id_, second.document_id, 3, second.id);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_TRUE((*other)["words"].empty());
  auto bare = preview_page(registry(), id_, second.document_id, 2, std::nullopt);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE((*bare)["words"].empty());

  // At scale 2.0 the 595 by 842 page renders as 1190 by 1684 pixels, which the decoded PNG must
  // match.
  auto png = page_png(registry(), id_, second.document_id, 2, 2.0);
  ASSERT_TRUE(png.has_value()) << png.error();
  auto image = decode_png(*png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 1190);
  EXPECT_EQ(image->height, 1684);
}

TEST_F(WikiPreview, ScannedPageIsRecognisedOnceThenReadFromTheWikiFolder) {
  const auto passages = rows("scansione.pdf");
  const Row& passage = passages.at(1);
  ASSERT_TRUE(passage.page.has_value());
  const int page = static_cast<int>(*passage.page);
  // The cache file is removed first, so this preview has to run recognition and write it anew.
  const fs::path cache = ocr_cache_path(root_, passage.document_id, page);
  fs::remove(cache);

  auto first = preview_page(registry(), id_, passage.document_id, page, passage.id);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["recognized"], true);
  ASSERT_TRUE(fs::exists(cache));
  // The written cache is readable and writable by its owner only.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // After recognition the cache folder holds only .json files.
  for (const auto& entry : fs::directory_iterator(cache.parent_path())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();  // the work image is gone
  }
  // read_cached_words needs the document's stored hash; the lambda, called at once, fetches it
  // from the wiki's documents table.
  auto kept = read_cached_words(cache, [&] {
    auto db = database::Connection::open(root_ / "wiki.sqlite3");
    auto s = db->prepare("SELECT hash FROM documents WHERE id=?1");
    s->bind(1, passage.document_id);
    (void)s->step();
    return s->column_text(0);
  }());
  ASSERT_TRUE(kept.has_value());
  // The recognition reads the page nearly as the import did: most of the passage is lit.
  const auto passage_tokens = tokenize_text(passage.content).size();
  // Integer bounds of 80% and 120% of the passage's tokens; a passage of 25 tokens must give
  // between 20 and 30 lit boxes.
  EXPECT_GE((*first)["words"].size(), passage_tokens * 8 / 10);
  EXPECT_LE((*first)["words"].size(), passage_tokens * 12 / 10);

  // With no tesseract at all, the kept words still give the same boxes.
  const Recognition none{fs::path("/nonexistent/tesseract"), std::chrono::milliseconds(1000)};
  auto second = preview_page(registry(), id_, passage.document_id, page, passage.id, none);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["words"], (*first)["words"]);
  EXPECT_EQ((*second)["recognized"], true);

  // Words kept for other bytes of the document are not used.
  ASSERT_TRUE(write_cached_words(cache, "another-hash", *kept));
  auto stale = preview_page(registry(), id_, passage.document_id, page, passage.id, none);
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().find("tesseract non si avvia"), std::string::npos) << stale.error();
}

TEST_F(WikiPreview, StoredCitationFindsItsPassageAgain) {
  const auto passages = rows("testo.pdf");
  const Row& wanted = passages.at(2);
  const std::string path = document("testo.pdf").string();
  struct Case {
    const char* name;
    std::optional<std::int64_t> page;
    std::string excerpt;
  };
  // The excerpt a stored citation would keep for this chunk, built the same way as at citation
  // time.
  const std::string exact = database::citation_excerpt(wanted.content);
  std::string shouted;  // the excerpt's start in capitals, cut mid-word, as an older version might show it
  // Each byte is cast to unsigned char before toupper, since passing a negative char value is
  // undefined.
  for (char c : wanted.content.substr(0, 60)) shouted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  shouted += "\xE2\x80\xA6";
  // Every case must resolve to the same chunk and report its real page, even the last one, which
  // names page 1 while the chunk lies elsewhere.
  const std::vector<Case> cases = {
      {"exact excerpt on its page", wanted.page, exact},
      {"exact excerpt, no page", std::nullopt, exact},
      {"shortened differently, other case", wanted.page, shouted},
      {"the page moved on re-import", 1, exact},
  };
  for (const auto& c : cases) {
    auto found = preview_citation(registry(), id_, path, c.page, c.excerpt);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
    EXPECT_EQ((*found)["chunkId"], wanted.id) << c.name;
    EXPECT_EQ((*found)["page"], *wanted.page) << c.name;
  }
  // An excerpt nothing matches opens the page's first passage rather than nothing.
  auto fallback = preview_citation(registry(), id_, path, 1, "parole che non compaiono affatto");
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ((*fallback)["chunkId"], passages.at(0).id);

  // A path the wiki no longer holds, with an excerpt a document holds whole: the file was moved,
  // and the citation opens the passage where it is now.
  auto moved = preview_citation(registry(), id_, "/da/nessuna/parte.pdf", 1, exact);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ((*moved)["chunkId"], wanted.id);
  EXPECT_EQ((*moved)["documentPath"], path);
  // With an excerpt no document holds: the citation of a removed document.
  auto removed = preview_citation(registry(), id_, "/da/nessuna/parte.pdf", 1, "parole che non compaiono affatto");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ((*removed)["missing"], true);
  EXPECT_TRUE((*removed)["chunkId"].is_null());
  // A blank excerpt with an unknown path gives an error rather than a missing-document preview.
  auto nothing = preview_citation(registry(), id_, "/da/nessuna/parte.pdf", 1, "  ");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "documento non trovato nella wiki");
}

// A conversation's citations after the sync: a moved document's open at its new place, a removed
// one's show the excerpt they stored and say the document is gone.
TEST(CitationAfterSync, MovedFollowsRemovedShowsItsExcerpt) {
  // Builds its own registry and wiki, because it moves and deletes documents, which the shared
  // fixture must not see.
  TempDir dir;
  const fs::path registry = dir / "registry.sqlite3";
  ASSERT_TRUE(database::initialize_registry(registry));
  fs::create_directories(dir / "archivio");
  auto wiki = database::create_wiki(registry, "Alfa", "Italiano", dir / "archivio");
  ASSERT_TRUE(wiki.has_value());
  const std::string verbale = "La riunione del consiglio approva il bilancio di marzo e rinvia la nomina.";
  write_file(dir / "docs" / "verbale.md", "# Verbale\n\n" + verbale + "\n");
  write_file(dir / "docs" / "altro.md", "Il condominio rinnova il contratto di pulizia delle scale.\n");
  ASSERT_TRUE(importer::import_documents_with_progress(registry, wiki->id, {dir / "docs"}, {}));
  const std::string old_path = (dir / "docs" / "verbale.md").string();
  auto before = preview_citation(registry, wiki->id, old_path, std::nullopt, verbale);
  ASSERT_TRUE(before.has_value()) << before.error();
  // The chunk id found before the move is kept, to check that the citation leads back to the same
  // chunk after the sync.
  const auto chunk = (*before)["chunkId"];

  fs::create_directories(dir / "docs" / "2024");
  // The file gets both a new folder and a new name, and the sync must still count it as one move
  // rather than a removal and an import.
  fs::rename(dir / "docs" / "verbale.md", dir / "docs" / "2024" / "verbale di marzo.md");
  auto synced = sync::sync_wiki(registry, wiki->id);
  ASSERT_TRUE(synced.has_value());
  ASSERT_EQ(synced->moved, 1u);
  auto moved = preview_citation(registry, wiki->id, old_path, std::nullopt, verbale);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ((*moved)["chunkId"], chunk);
  EXPECT_EQ((*moved)["documentPath"], (dir / "docs" / "2024" / "verbale di marzo.md").string());
  EXPECT_EQ((*moved)["missing"], false);

  fs::remove(dir / "docs" / "2024" / "verbale di marzo.md");
  synced = sync::sync_wiki(registry, wiki->id);
  ASSERT_TRUE(synced.has_value());
  ASSERT_EQ(synced->removed, 1u);
  // The document is now gone, so the preview is built from the stored citation alone. The name and
  // kind come from the old path, page 4 becomes a Pagina 4 block, and the cut excerpt becomes the
  // lit paragraph.
  const std::string cut = "La riunione del consiglio approva il bilancio di mar\xE2\x80\xA6";
  auto removed = preview_citation(registry, wiki->id, old_path, 4, cut);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  const Json expected{{"documentId", nullptr},
                 {"documentName", "verbale.md"},
                 {"documentPath", old_path},
                 {"kind", "md"},
                 {"page", 4},
                 {"pageCount", nullptr},
                 {"view", "text"},
                 {"missing", true},
                 {"message", "Il documento \xC3\xA8 stato rimosso dalla wiki: ecco il passaggio citato."},
                 {"blocks", Json::array({Json{{"text", "Pagina 4"}, {"kind", "page"}, {"passage", false}},
                                         Json{{"text", cut}, {"kind", "paragraph"}, {"passage", true}}})},
                 {"chunkId", nullptr}};
  EXPECT_EQ(removed->dump(), expected.dump());
  // The other document's passages are not taken for the removed one's, though they share words.
  auto other = preview_citation(registry, wiki->id, old_path, std::nullopt, "Il condominio approva il bilancio");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)["missing"], true);
}

TEST_F(WikiPreview, TextPassageComesWithTheNoteBlocksAroundIt) {
  const auto passages = rows("regolamento.md");
  // The note is short enough to be stored as a single chunk.
  ASSERT_EQ(passages.size(), 1u);
  auto shown = preview_passage(registry(), id_, passages[0].id);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ((*shown)["view"], "text");
  EXPECT_EQ((*shown)["kind"], "md");
  EXPECT_TRUE((*shown)["page"].is_null());
  EXPECT_TRUE((*shown)["pageCount"].is_null());
  EXPECT_TRUE((*shown)["message"].is_null());
  const Json& blocks = (*shown)["blocks"];
  ASSERT_FALSE(blocks.empty());
  // The note's title comes before the passage (the whole file is one passage here).
  EXPECT_EQ(blocks[0], (Json{{"text", "regolamento.md"}, {"kind", "heading"}, {"passage", false}}));
  bool saw_fifth = false;
  for (std::size_t k = 1; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k]["passage"], true) << blocks[k].dump();
    if (blocks[k]["text"] == "Articolo 5") EXPECT_EQ(blocks[k]["kind"], "heading");
    saw_fifth = saw_fifth || blocks[k]["text"].get<std::string>().find("cassaforte") != std::string::npos;
  }
  EXPECT_TRUE(saw_fifth);
}

TEST_F(WikiPreview, WorkbookPassageGivesTheSheetRowsAsTableRows) {
  const auto passages = rows("foglio.xlsx");
  auto shown = preview_passage(registry(), id_, passages[0].id);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ((*shown)["view"], "text");
  std::size_t rows_lit = 0;
  for (const auto& block : (*shown)["blocks"]) {
    // Workbook rows come back as table-row blocks whose cells are joined by " | ". At least one of
    // them must belong to the passage.
    if (block["kind"] == "table-row" && block["passage"] == true) ++rows_lit;
    if (block["kind"] == "table-row") {
      EXPECT_NE(block["text"].get<std::string>().find(" | "), std::string::npos) << block.dump();
    }
  }
  EXPECT_GE(rows_lit, 1u);
  // The sheet's heading is a heading block.
  bool sheet = false;
  for (const auto& block : (*shown)["blocks"]) {
    sheet = sheet || (block["kind"] == "heading" && block["text"].get<std::string>().starts_with("Foglio: "));
  }
  EXPECT_TRUE(sheet) << (*shown)["blocks"].dump();
}

TEST_F(WikiPreview, MovedDocumentShowsItsNoteWithAnItalianMessage) {
  const auto passages = rows("spostato.md");
  // The file is moved away only for the preview call and put back before any assertion, so a
  // failed ASSERT cannot leave the fixture's document missing.
  fs::rename(document("spostato.md"), *dir_ / "altrove.md");
  auto shown = preview_passage(registry(), id_, passages[0].id);
  fs::rename(*dir_ / "altrove.md", document("spostato.md"));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ((*shown)["missing"], true);
  EXPECT_EQ((*shown)["view"], "text");
  // The message quotes the path the wiki recorded, which is no longer on disk.
  EXPECT_EQ((*shown)["message"], "Il file non si trova più in «" + document("spostato.md").string() +
                                     "»: ecco il passaggio nella nota della wiki.");
  bool passage_text = false;
  for (const auto& block : (*shown)["blocks"]) {
    passage_text = passage_text || (block["passage"] == true &&
                                    block["text"] == "La riunione del consiglio approva il bilancio di marzo.");
  }
  EXPECT_TRUE(passage_text) << (*shown)["blocks"].dump();
}

TEST_F(WikiPreview, MovedPdfFallsBackToItsNoteAndItsPageIsRefused) {
  const auto passages = rows("scansione.pdf");
  // All three calls are made while the PDF is away, and it is put back before any assertion, as in
  // the previous test.
  fs::rename(document("scansione.pdf"), *dir_ / "altrove.pdf");
  auto shown = preview_passage(registry(), id_, passages[0].id);
  auto page = preview_page(registry(), id_, passages[0].document_id, 1, passages[0].id);
  auto png = page_png(registry(), id_, passages[0].document_id, 1, 2.0);
  fs::rename(*dir_ / "altrove.pdf", document("scansione.pdf"));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ((*shown)["view"], "text");
  EXPECT_EQ((*shown)["missing"], true);
  EXPECT_TRUE((*shown)["pageCount"].is_null());
  // The note's page heading stands before the passage, which is the page's text.
  const Json& blocks = (*shown)["blocks"];
  // first ends at the first lit block; it must be above 0, so a page heading stands before it.
  std::size_t first = 0;
  while (first < blocks.size() && blocks[first]["passage"] == false) ++first;
  ASSERT_GT(first, 0u);
  ASSERT_LT(first, blocks.size());
  EXPECT_EQ(blocks[first - 1], (Json{{"text", "Pagina 1"}, {"kind", "page"}, {"passage", false}}));
  EXPECT_EQ(blocks[first]["kind"], "paragraph");
  // Without the file, both the page boxes and the rendered image are refused, while the passage
  // still shows from the note.
  EXPECT_FALSE(page.has_value());
  EXPECT_FALSE(png.has_value());
}

TEST_F(WikiPreview, NoteAndIndexAreTheFilesOnDisk) {
  const auto passages = rows("regolamento.md");
  // read_note returns the note file as it is on disk, with the document's name, its original path
  // and the note's own path.
  auto note = read_note(registry(), id_, passages[0].document_id);
  ASSERT_TRUE(note.has_value()) << note.error();
  const fs::path note_path = database::source_note_path(root_, passages[0].document_id);
  EXPECT_EQ((*note)["markdown"], testing::read_file(note_path));
  EXPECT_EQ((*note)["name"], "regolamento.md");
  EXPECT_EQ((*note)["path"], document("regolamento.md").string());
  EXPECT_EQ((*note)["notePath"], note_path.string());
  auto index = wiki_index(registry(), id_);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ((*index)["markdown"], testing::read_file(root_ / "index.md"));

  // An id no document in this wiki has.
  auto absent = read_note(registry(), id_, 987654);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "documento non trovato nella wiki");
  // id_ + 100 names a wiki that was never created.
  EXPECT_EQ(wiki_index(registry(), id_ + 100).error(), "Wiki non trovata");
}

// Checks the size bound at both edges: one byte over kMaxNoteBytes is refused, and exactly
// kMaxNoteBytes is read.
TEST(NoteSize, NotePastTheBoundIsRefusedInItalian) {
  testing::TempDir dir;
  ASSERT_TRUE(database::initialize_registry(dir / "registry.sqlite3"));
  fs::create_directories(dir / "archivio");
  auto wiki = database::create_wiki(dir / "registry.sqlite3", "Beta", "Italiano", dir / "archivio");
  ASSERT_TRUE(wiki.has_value());
  {
    // The stream lives in its own scope, so the file is closed and written out before wiki_index
    // reads it.
    std::ofstream big(fs::path(wiki->root_path) / "index.md", std::ios::trunc);
    big << std::string(kMaxNoteBytes + 1, 'a');
  }
  auto index = wiki_index(dir / "registry.sqlite3", wiki->id);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error(), "l'indice della wiki è troppo grande per essere mostrato (più di 8 MB)");
  {
    std::ofstream exact(fs::path(wiki->root_path) / "index.md", std::ios::trunc);
    exact << std::string(kMaxNoteBytes, 'a');
  }
  EXPECT_TRUE(wiki_index(dir / "registry.sqlite3", wiki->id).has_value());
}

TEST(NoteBlocks, KindsPassageAndContext) {
  const std::string note =
      "---\ntitle: \"x\"\n---\n\n# nome.txt\n\n## Pagina 1\n\nprimo paragrafo\nsu due righe\n\n"
      "## Sezione\n\nA | B | C\n1 | 2 | 3\n\nsecondo\n\nterzo\n";
  const auto start = note.find("1 | 2");
  // The range covers the 9 bytes of "1 | 2 | 3", and context 2 adds two blocks on each side. The
  // front matter gives no block, and a heading line becomes a heading block without its hashes.
  const auto blocks = note_blocks(note, start, start + 9, 2);
  const std::vector<NoteBlock> expected = {
      {"Sezione", "heading", false},
      {"A | B | C", "table-row", false},
      {"1 | 2 | 3", "table-row", true},
      {"secondo", "paragraph", false},
      {"terzo", "paragraph", false},
  };
  EXPECT_EQ(blocks, expected);
  // Over the whole note with no context, all 8 blocks are lit: the title, the page, the two-line
  // paragraph as one block, the section, the two table rows, and the two closing paragraphs.
  const auto all = note_blocks(note, 0, note.size(), 0);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], (NoteBlock{"nome.txt", "heading", true}));
  EXPECT_EQ(all[1], (NoteBlock{"Pagina 1", "page", true}));
  // An empty range at the end of the note gives no blocks, whatever the context.
  EXPECT_TRUE(note_blocks(note, note.size(), note.size(), 3).empty());
  // The context after a page's last paragraph stops before the next page's bare headings.
  const std::string pages = "# doc.pdf\n\n## Pagina 1\n\nfine della pagina uno\n\n## Pagina 2\n\n### Capitolo\n\ninizio\n";
  const auto at = pages.find("fine");
  const std::vector<NoteBlock> one = {
      {"doc.pdf", "heading", false}, {"Pagina 1", "page", false}, {"fine della pagina uno", "paragraph", true}};
  // With context 2, the two blocks after the passage would be Pagina 2 and Capitolo, headings with
  // no paragraph, and none of them are kept.
  EXPECT_EQ(note_blocks(pages, at, at + 4, 2), one);
  const std::vector<NoteBlock> wider = {{"doc.pdf", "heading", false},
                                        {"Pagina 1", "page", false},
                                        {"fine della pagina uno", "paragraph", true},
                                        {"Pagina 2", "page", false},
                                        {"Capitolo", "heading", false},
                                        {"inizio", "paragraph", false}};
  // With context 3, the paragraph after those headings is reached, so all three following blocks
  // are kept.
  EXPECT_EQ(note_blocks(pages, at, at + 4, 3), wider);
}

}  // namespace
}  // namespace corvia::preview
