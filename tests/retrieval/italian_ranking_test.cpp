// The Italian ranking: its tokenizer, the stemmed index beside the classic one (with the
// migration of a wiki made before it), and what the ranking changes in the four passages.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database/italian_words.hpp"
#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::database {
namespace {

using testing::TempDir;

// The tokens the index's tokenizer makes of a text, in order.
std::vector<std::string> tokens_of(const std::string& text) {
  auto db = Connection::open(":memory:");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize='corvia_italian');"
                       "CREATE VIRTUAL TABLE v USING fts5vocab(t, instance);"));
  auto insert = db->prepare("INSERT INTO t(x) VALUES(?1)");
  insert->bind(1, std::string_view(text));
  EXPECT_TRUE(insert->run());
  auto read = db->prepare("SELECT term FROM v ORDER BY offset");
  std::vector<std::string> out;
  for (;;) {
    auto row = read->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    out.push_back(read->column_text(0));
  }
  return out;
}

std::string only_token(const std::string& word) {
  const auto tokens = tokens_of(word);
  EXPECT_EQ(tokens.size(), 1u) << word;
  return tokens.empty() ? std::string() : tokens.front();
}

TEST(ItalianTokenizer, InflectionsOfAWordShareOneToken) {
  // Each group is what a question and a page write differently for the same thing.
  const std::vector<std::vector<std::string>> groups = {
      {"ritaglio", "ritagliato", "ritagliare", "ritagli", "Ritaglia"},
      {"converto", "convertire", "convertito", "convertiti"},
      {"invertire", "Inverti", "invertito"},
      {"vuoto", "vuota", "vuoti", "VUOTE"},
      {"tabella", "tabelle", "Tabelle"},
      {"citt\xC3\xA0", "citta", "CITT\xC3\x80", "CITTA\xCC\x80"},  // accents and case fold away, combining ones too
      {"stampante", "stampanti"},
      {"riga", "righe"},  // the h of a plural after c or g goes with the ending
      {"lago", "laghi"},
  };
  std::set<std::string> seen;
  for (const auto& group : groups) {
    const std::string first = only_token(group.front());
    for (const auto& word : group) EXPECT_EQ(only_token(word), first) << word << " against " << group.front();
    EXPECT_TRUE(seen.insert(first).second) << "two groups share " << first;
  }
}

TEST(ItalianTokenizer, FunctionWordsLeaveAndTheRestKeepsItsOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      // elided articles and joined prepositions go; the apostrophe, straight or typographic, cuts
      {"dell'altro all\xE2\x80\x99" "altro nell'elenco", {only_token("altro"), only_token("altro"), only_token("elenco")}},
      {"una col dei degli \xC3\xA8 \xC3\xA8 PER Con", {}},
      // numbers and codes stay as written (lower case)
      {"Art. 2120 formato A4", {"art", "2120", only_token("formato"), "a4"}},
      {"Come posso stampare le buste?", {only_token("stampare"), only_token("buste")}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
  // «col» is a stop word, not the start of «colore»: a stop word never reaches the index.
  EXPECT_EQ(tokens_of("colore col"), std::vector<std::string>{only_token("colore")});
}

TEST(ItalianTokenizer, FoldAndStemOutsideTheIndexAgreeWithIt) {
  for (const std::string word : {"Citt\xC3\xA0", "ritagliato", "Sfumature", "TRASPARENTE", "perch\xC3\xA9"}) {
    const std::string folded = fold_word(word);
    if (is_stop_word(folded)) {
      EXPECT_TRUE(tokens_of(word).empty()) << word;
    } else {
      EXPECT_EQ(italian_stem(folded), only_token(word)) << word;
    }
  }
}

// ---- the stemmed index and its migration ---------------------------------------------

// The index database as the versions before the stemmed index made it.
constexpr const char* kFirstSchema = R"sql(PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, original_path TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL, kind TEXT NOT NULL, imported_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, modified_at INTEGER);
CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  page INTEGER, section TEXT, content TEXT NOT NULL);
CREATE INDEX chunks_document_id ON chunks(document_id);
CREATE VIRTUAL TABLE chunks_fts USING fts5(content, content='chunks', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES('delete', old.id, old.content);
END;
CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES('delete', old.id, old.content);
  INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TABLE chat_turns (id TEXT PRIMARY KEY, question TEXT NOT NULL, answer_json TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX chat_turns_created_at ON chat_turns(created_at);
CREATE TABLE wiki_identity AS SELECT lower(hex(randomblob(16))) AS id;
INSERT INTO documents(id, name, original_path, hash, kind) VALUES
  (1, 'Ritagliare le immagini.md', '/doc/ritaglio.md', 'h1', 'md'),
  (2, 'Stampa.md', '/doc/stampa.md', 'h2', 'md');
INSERT INTO chunks(id, document_id, section, content) VALUES
  (1, 1, 'Ritagliare le immagini', 'Per ritagliare una immagine trascinate le maniglie.'),
  (2, 1, NULL, 'Le maschere nascondono parte della figura.'),
  (3, 2, 'Stampa', 'Scegliete la stampante e premete Stampa.');
)sql";

std::vector<std::int64_t> stem_rows(Connection& db, const std::string& word) {
  auto statement = db.prepare("SELECT rowid FROM chunks_stem WHERE chunks_stem MATCH ?1 ORDER BY rowid");
  statement->bind(1, "\"" + word + "\"");
  std::vector<std::int64_t> rows;
  for (;;) {
    auto row = statement->step();
    EXPECT_TRUE(row.has_value()) << row.error().message;
    if (!row || !*row) break;
    rows.push_back(statement->column_int64(0));
  }
  return rows;
}

// How many row entries the stemmed index holds in all (what deletes must take away again).
std::int64_t indexed_entries(Connection& db) {
  EXPECT_TRUE(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.rows_v USING fts5vocab(main, chunks_stem, row)"));
  return query_int64(db, "SELECT coalesce(sum(doc), 0) FROM temp.rows_v").value_or(-1);
}

TEST(StemmedIndex, AWikiOfTheFirstSchemaGainsItOnceWithEveryPassage) {
  TempDir dir;
  const auto path = dir.path() / "wiki.sqlite3";
  {
    // Made as an earlier version made it: a raw SQLite connection, none of this program's.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, kFirstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  ASSERT_TRUE(initialize_wiki(path));
  auto db = Connection::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(query_int64(*db, "PRAGMA user_version").value(), kWikiSchemaVersion);
  // The title is indexed with every passage of its document, the section with its own.
  EXPECT_EQ(stem_rows(*db, "ritagliato"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(stem_rows(*db, "immagini"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(stem_rows(*db, "nascondere"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(stem_rows(*db, "stampanti"), (std::vector<std::int64_t>{3}));
  const std::int64_t entries = indexed_entries(*db);

  // A second initialisation adds nothing: the passages are not indexed twice.
  ASSERT_TRUE(initialize_wiki(*db));
  EXPECT_EQ(indexed_entries(*db), entries);
  EXPECT_EQ(stem_rows(*db, "ritagliato"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(db->exec("INSERT INTO chunks_stem(chunks_stem, rank) VALUES('integrity-check', 0)"));
}

// Listing the wikis runs on the window's thread and must not index a big wiki again; the
// first question does, on the command thread.
class OldWiki : public testing::WikiFixture {};

TEST_F(OldWiki, ListingLeavesTheStemmedIndexToTheFirstQuestion) {
  const auto path = root_ / kIndexDatabaseName;
  std::filesystem::remove(path);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, kFirstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto listed = list_wikis(registry());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().chunk_count, 3u);
  auto db = Connection::open(path);
  EXPECT_EQ(query_int64(*db, "PRAGMA user_version").value(), 0);
  EXPECT_EQ(query_int64(*db, "SELECT count(*) FROM sqlite_master WHERE name='chunks_stem'").value(), 0);

  auto found = retrieve(root_, "come ritaglio le immagini", Ranking::italian);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front().document_name, "Ritagliare le immagini.md");
  EXPECT_EQ(query_int64(*db, "PRAGMA user_version").value(), kWikiSchemaVersion);
}

TEST(StemmedIndex, FollowsInsertsUpdatesRenamesAndDeletes) {
  TempDir dir;
  const auto path = dir.path() / "wiki.sqlite3";
  ASSERT_TRUE(initialize_wiki(path));
  auto db = Connection::open(path);
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys=ON;"
                       "INSERT INTO documents(id, name, original_path, hash, kind) VALUES (1, 'Bollette luce.md', '/a', 'h', 'md');"
                       "INSERT INTO chunks(id, document_id, section, content) VALUES (1, 1, 'Scadenze', 'La bolletta scade il 5.'),"
                       " (2, 1, NULL, 'Pagamento con addebito diretto.')"));
  EXPECT_EQ(stem_rows(*db, "bollette"), (std::vector<std::int64_t>{1, 2}));  // the title is in every passage
  EXPECT_EQ(stem_rows(*db, "scadenza"), (std::vector<std::int64_t>{1}));

  ASSERT_TRUE(db->exec("UPDATE chunks SET content = 'Addebito sul conto corrente.' WHERE id = 2"));
  EXPECT_TRUE(stem_rows(*db, "pagamento").empty());
  EXPECT_EQ(stem_rows(*db, "conti"), (std::vector<std::int64_t>{2}));

  ASSERT_TRUE(db->exec("UPDATE documents SET name = 'Gas.md' WHERE id = 1"));
  EXPECT_TRUE(stem_rows(*db, "bollette").size() == 1u);  // only the text of passage 1 still says it
  EXPECT_EQ(stem_rows(*db, "gas"), (std::vector<std::int64_t>{1, 2}));

  // The document goes, and its passages with it, out of both indexes and with nothing left over.
  ASSERT_TRUE(db->exec("DELETE FROM documents WHERE id = 1"));
  EXPECT_EQ(query_int64(*db, "SELECT count(*) FROM chunks").value(), 0);
  EXPECT_EQ(indexed_entries(*db), 0);
  EXPECT_EQ(query_int64(*db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'bolletta'").value(), 0);
  EXPECT_TRUE(db->exec("INSERT INTO chunks_stem(chunks_stem, rank) VALUES('integrity-check', 0)"));
}

// ---- what the ranking changes -----------------------------------------------------------

class ItalianRanking : public testing::WikiFixture {
 protected:
  void add(const std::string& name, const std::vector<std::pair<std::optional<std::string>, std::string>>& passages) {
    auto db = Connection::open(root_ / kIndexDatabaseName);
    auto doc = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, 'h', 'md')");
    doc->bind(1, std::string_view(name)).bind(2, std::string_view("/documenti/" + name));
    ASSERT_TRUE(doc->run());
    const auto id = db->last_insert_rowid();
    for (const auto& [section, content] : passages) {
      auto c = db->prepare("INSERT INTO chunks(document_id, section, content) VALUES(?1, ?2, ?3)");
      c->bind(1, id).bind(2, section).bind(3, std::string_view(content));
      ASSERT_TRUE(c->run());
    }
  }

  std::vector<std::string> names(std::string_view question, const RankingRecipe& recipe = {}) {
    auto found = retrieve(root_, question, recipe);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    std::vector<std::string> out;
    if (found) {
      for (const auto& p : *found) out.push_back(p.document_name);
      // The fast way and the statement give the same passages.
      auto db = Connection::open(root_ / kIndexDatabaseName);
      auto expression = ranking_expression(*db, question, recipe);
      EXPECT_TRUE(expression.has_value());
      if (expression && !expression->empty()) {
        auto reference = run_search(*db, root_, ranking_statement(recipe), *expression);
        EXPECT_TRUE(reference.has_value());
        if (reference) EXPECT_EQ(*found, *reference) << question;
      }
    }
    return out;
  }
};

TEST_F(ItalianRanking, InflectedQuestionsFindWhatPrefixesMiss) {
  add("Immagini.md", {{std::nullopt, "Per ritagliare una foto scegliete Formato e trascinate le maniglie."}});
  add("Colori.md", {{std::nullopt, "Il colore di riempimento delle forme si sceglie nella barra dei colori."}});
  const RankingRecipe classic{.stems = false, .stop_words = false, .fields = false, .per_document = 0, .typos = false};
  // «ritaglio» is not a prefix of «ritagliare», and «col»* matches «colore»: the classic
  // terms bring the page of colours for a question about cropping.
  EXPECT_EQ(names("come ritaglio col mouse?", classic), std::vector<std::string>{"Colori.md"});
  EXPECT_EQ(names("come ritaglio col mouse?"), std::vector<std::string>{"Immagini.md"});
  // A question of stop words alone has nothing to search.
  EXPECT_FALSE(has_search_words("Come si fa con una di queste?", Ranking::italian));
  EXPECT_TRUE(has_search_words("Come si fa con una di queste?", Ranking::classic));
  EXPECT_TRUE(names("Come posso fare con una di queste?").empty());
}

TEST_F(ItalianRanking, AtMostTwoPassagesOfOneDocumentAmongTheFour) {
  add("Manuale stampa.md", {{std::nullopt, "stampa stampa stampa buste"},
                            {std::nullopt, "stampa stampa buste"},
                            {std::nullopt, "stampa buste etichette"},
                            {std::nullopt, "buste stampa"}});
  add("Etichette.md", {{std::nullopt, "Per stampare etichette e buste usate la procedura guidata."}});
  const auto capped = names("stampare le buste");
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), "Manuale stampa.md"), 2);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), "Etichette.md"), 1);
  const auto uncapped = names("stampare le buste", RankingRecipe{.per_document = 0});
  EXPECT_EQ(uncapped.size(), 4u);
}

TEST_F(ItalianRanking, TitlesAndSectionsWeighAboveTheText) {
  add("Sfumature.md", {{"Sfumatura gaussiana", "Regolate il raggio e confermate."}});
  add("Note varie.md", {{std::nullopt, "Sfumatura gaussiana qui, sfumatura gaussiana là, e ancora sfumatura "
                                       "gaussiana tra altre parole: margini, tabelle, elenchi puntati e numerati."}});
  // Weighed alike, the page that repeats the words wins; weighed as titles, the page about them.
  EXPECT_EQ(names("sfumatura gaussiana", RankingRecipe{.fields = false}).front(), "Note varie.md");
  EXPECT_EQ(names("sfumatura gaussiana").front(), "Sfumature.md");
}

TEST_F(ItalianRanking, APageHoldingMoreOfTheQuestionComesFirst) {
  // «metto» is rare in a manual and bm25 alone lets it outweigh the page that holds every
  // other word of the question; the share of the question's words puts that page first.
  add("Trasformazioni.md", {{std::nullopt, "Mettere, mettere e mettere: figura ruota attorno."}});
  add("Numerazione.md", {{std::nullopt, "Numeri delle pagine del documento: campo automatico."}});
  for (int i = 0; i < 5; ++i) add("Nota " + std::to_string(i) + ".md", {{std::nullopt, "Documento, numeri, pagine."}});
  for (int i = 0; i < 13; ++i) add("Altro " + std::to_string(i) + ".md", {{std::nullopt, "Margini, colonne, bordi."}});
  const RankingRecipe plain{.coordination = false};
  EXPECT_EQ(names("come metto i numeri alle pagine del documento?", plain).front(), "Trasformazioni.md");
  EXPECT_EQ(names("come metto i numeri alle pagine del documento?").front(), "Numerazione.md");
}

TEST_F(ItalianRanking, AWordTheIndexLacksIsReadAsItsClosestIndexedWord) {
  add("Trasparenza.md", {{std::nullopt, "Lo sfondo diventa trasparente con la sfumatura gaussiana."}});
  add("Altro.md", {{std::nullopt, "Niente di tutto questo."}});
  struct Case {
    const char* question;
    bool found;
  };
  const Case cases[] = {
      {"sfondo trasparnte", true},   // a letter missing
      {"sfumatura gausiana", true},  // a doubled letter written once
      {"trasaprente", true},         // two letters swapped
      {"xyzzyq", false},             // nothing close
  };
  // A double letter typed once is the likeliest slip: «afitto» is read as «affitto», though
  // «fitto», one letter too many away, is in more passages.
  add("Affitto.md", {{std::nullopt, "Il canone d'affitto si paga il 5."}});
  for (int i = 0; i < 3; ++i) add("Bosco " + std::to_string(i) + ".md", {{std::nullopt, "Il bosco è fitto."}});
  EXPECT_EQ(names("canone d'afitto"), std::vector<std::string>{"Affitto.md"});
  EXPECT_EQ(names("afitto"), std::vector<std::string>{"Affitto.md"});
  for (const auto& c : cases) {
    const auto found = names(c.question, RankingRecipe{.stop_words = true, .fields = true, .per_document = 2, .typos = true});
    EXPECT_EQ(!found.empty() && found.front() == "Trasparenza.md", c.found) << c.question;
    if (c.found) EXPECT_TRUE(names(c.question, RankingRecipe{.typos = false}).empty() ||
                             std::string(c.question).starts_with("sf")) << c.question;
  }
}

}  // namespace
}  // namespace corvia::database
