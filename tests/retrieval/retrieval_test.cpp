/*
 * Tests retrieval: fts_query turning free text into a match expression, recent_turns and
 * search_text choosing what earlier conversation is searched too, excerpt cutting text by code
 * points, and search_index running an expression against a wiki's index database. The query tests
 * pin exact outputs, then feed random hostile input through a throwaway FTS5 table to prove SQLite
 * accepts every expression. The search tests share a fixture that registers a wiki in a temporary
 * registry and writes rows straight into its index through short-lived connections, so each row is
 * committed before search_index opens its own connection. The last tests check transaction
 * visibility, closed descriptors and how database failures are reported.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <set>

#include "import/import.hpp"
#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

using testing::TempDir;
using testing::write_file;

// Builds the form fts_query is expected to give each surviving word, a quoted phrase matched as a
// prefix: term("TFR") is "\"TFR\"*". The word is not escaped, so callers pass only words without
// quotes.
std::string term(std::string_view word) { return "\"" + std::string(word) + "\"*"; }

// Joins the terms with " OR " and no leading separator: {"a", "b"} gives "\"a\"* OR \"b\"*"; an
// empty list gives "", which is what fts_query returns when no word survives.
std::string terms(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : " OR ") + term(w);
  return out;
}

// ---- match expression ------------------------------------------------------------------

struct QueryCase {
  // Streamed with a failing expectation so the report names the case.
  const char* label;
  std::string search_text;
  std::string expected;
};

// The cases fix the rules: words split on anything that is not a letter or digit, keep their case,
// need at least three code points ("già" is four bytes and kept, "èè" is four bytes and dropped),
// drop question and filler words compared in lower case, and stop after twelve terms in the
// fifteen-word case.
TEST(FtsQuery, WordsFilteredAndQuoted) {
  const std::vector<QueryCase> cases = {
      {"TFR alone survives", "Che cosa \xC3\xA8 il TFR?", term("TFR")},
      {"only short and question words", "Dimmi chi \xC3\xA8", ""},
      {"empty text", "", ""},
      {"punctuation only", " ?!... -- '' ", ""},
      {"example question", "Quali sono le scadenze del contratto di affitto?",
       terms({"scadenze", "del", "contratto", "affitto"})},
      {"apostrophe splits", "dell'affitto", terms({"dell", "affitto"})},
      {"typographic apostrophe and hyphen split", "l\xE2\x80\x99" "articolo socio-economico",
       terms({"articolo", "socio", "economico"})},
      {"question words on the lower-case form", "PERCH\xC3\x89 Perch\xC3\xA9 perche DELLA Quando QUALI Qual del",
       terms({"Qual", "del"})},
      {"case kept as written", "Citt\xC3\xA0 CONTRATTO", terms({"Citt\xC3\xA0", "CONTRATTO"})},
      {"length counts code points", "gi\xC3\xA0 pi\xC3\xB9 ab \xC3\xA8\xC3\xA8 xyz", terms({"gi\xC3\xA0", "pi\xC3\xB9", "xyz"})},
      {"digits and other numerals", "art. 2120 anno \xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4 x\xC2\xB2\xC2\xB3 \xE2\x85\xAB",
       terms({"art", "2120", "anno", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4", "x\xC2\xB2\xC2\xB3"})},
      {"other scripts are letters", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD",
       terms({"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD"})},
      // U+0301 is a combining mark without the Alphabetic property: it ends the word.
      {"non-alphabetic combining mark separates", "cafe\xCC\x81s perche\xCC\x81", terms({"cafe"})},
      {"emoji separates", "contratto\xF0\x9F\x99\x82" "affitto", terms({"contratto", "affitto"})},
      {"invalid UTF-8 separates", "abc\xFF" "def\xC3", terms({"abc", "def"})},
      {"FTS5 operators are plain words", "NEAR(foo bar) AND content:affitto OR ^inizio NOT *x*",
       terms({"NEAR", "foo", "bar", "AND", "content", "affitto", "inizio", "NOT"})},
      {"quotes split words", "\"affitto\" a\"b\"c \"\"\"", terms({"affitto"})},
      {"fifteen words keep the first twelve",
       "uno due tre quattro cinque sei sette otto nove dieci undici dodici tredici quattordici quindici",
       terms({"uno", "due", "tre", "quattro", "cinque", "sei", "sette", "otto", "nove", "dieci", "undici", "dodici"})},
      {"repeated words are terms each time", "affitto affitto", terms({"affitto", "affitto"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fts_query(c.search_text), c.expected) << c.label;
  }
}

// Every term is a quote, a run without quotes, a quote and a star; terms are joined by " OR ".
bool well_formed(const std::string& expression) {
  // An empty expression is valid: it is what fts_query returns when nothing survives.
  if (expression.empty()) return true;
  std::size_t i = 0;
  std::size_t count = 0;
  for (;;) {
    // Each term must open with a quote; searching for the next quote means a body can never
    // contain one.
    if (i >= expression.size() || expression[i] != '"') return false;
    const std::size_t close = expression.find('"', i + 1);
    // close == i + 1 would be an empty phrase, "\"\"*", which is rejected.
    if (close == std::string::npos || close == i + 1) return false;
    if (close + 1 >= expression.size() || expression[close + 1] != '*') return false;
    ++count;
    i = close + 2;
    // A well-shaped expression with more than kMaxSearchTerms terms still fails.
    if (i == expression.size()) return count <= kMaxSearchTerms;
    // Any other separator, a bare space or an AND, makes the expression malformed.
    if (expression.compare(i, 4, " OR ") != 0) return false;
    i += 4;
  }
}

// Random questions built from pieces that mean something to FTS5 or to UTF-8: whatever
// comes out must be a list of quoted prefix terms that FTS5 accepts.
TEST(FtsQuery, HostileInputAlwaysGivesValidExpression) {
  TempDir dir;
  auto db = Connection::open(dir / "fts.sqlite3");
  ASSERT_TRUE(db);
  // The unicode61 tokenizer with remove_diacritics only has to parse the expressions; the single
  // row merely gives the queries a table to run over.
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(content, tokenize='unicode61 remove_diacritics 2');"
                       "INSERT INTO t VALUES('near and or not content affitto citta');"));
  auto select = db->prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
  ASSERT_TRUE(select);
  // Pieces mix FTS5 syntax, column filters, Unicode marks of both kinds, invisible characters,
  // other quote marks and invalid UTF-8. The NUL piece is built with an explicit length because a
  // std::string built from "\0" alone would be empty.
  const std::vector<std::string> pieces = {
      "\"", "'", "*", "^", "(", ")", ":", "-", "+", "{", "}", ",", ".", " ", "\t", "\n", "AND", "OR", "NOT", "NEAR",
      "NEAR(", "content:", "{content}:", "t:", "rank", "affitto", "citt\xC3\xA0", "ab", "\xC3\xA8",
      "\xCC\x81",                  // combining acute (not Alphabetic)
      "\xCD\x85\xCD\x85\xCD\x85",  // combining ypogegrammeni (Alphabetic, but a mark)
      "\xE0\xA4\xBF\xE0\xA5\x80\xE0\xA5\x81",  // Devanagari vowel signs (Alphabetic marks)
      "\xF0\x9F\x98\x80", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xE2\x80\x8B",  // emoji, ZWJ, ZWSP
      "\xEF\xBC\x82", "\xE2\x80\x9C", "\xC2\xAB",  // fullwidth and typographic quotes
      std::string("\0", 1), "\xFF", "\xC3", "\xED\xA0\x80",  // NUL, invalid bytes, a surrogate
      "12345", "\xD9\xA2\xD9\xA0",
  };
  // A fixed seed makes any failing question reproducible.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  std::size_t nonempty = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string question;
    for (int n = length(random); n > 0; --n) question += pieces[pick(random)];
    const std::string expression = fts_query(question);
    // Shape is checked before SQLite sees the expression, so a malformed one is reported together
    // with the question that produced it.
    ASSERT_TRUE(well_formed(expression)) << "question: " << question << "\nexpression: " << expression;
    // Empty expressions are not run and do not count towards the total checked below.
    if (expression.empty()) continue;
    ++nonempty;
    select->reset();
    select->bind(1, std::string_view(expression));
    auto row = select->step();
    // Stepping is enough: an FTS5 syntax error is returned by the step, and its message is
    // printed.
    ASSERT_TRUE(row) << row.error().message << "\nexpression: " << expression;
  }
  // Without this bound fts_query could pass by returning "" for most input; more than a third of
  // the 3000 rounds must give terms that SQLite parsed.
  EXPECT_GT(nonempty, 1000u);
}

// ---- recent turns and search text ------------------------------------------------------

ChatTurn answered(std::string question) {
  // The two helpers differ only in having an answer or an error; the id comes from the question,
  // so turns compare equal exactly when built from the same question and kind.
  return ChatTurn{"id-" + question, question, ChatAnswer{"risposta a " + question, {}, false}, std::nullopt, "t"};
}
ChatTurn failed(std::string question) {
  return ChatTurn{"id-" + question, question, std::nullopt, "LM Studio non risponde", "t"};
}

// Reduces turns to their questions so order can be compared in one expectation.
std::vector<std::string> questions(const std::vector<ChatTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.question);
  return out;
}

TEST(RecentTurns, LastThreeAnsweredOldestFirst) {
  EXPECT_TRUE(recent_turns({}).empty());
  EXPECT_TRUE(recent_turns({failed("a"), failed("b")}).empty());
  // A failed turn is dropped even when it is the most recent.
  EXPECT_EQ(questions(recent_turns({answered("a"), failed("b")})), (std::vector<std::string>{"a"}));
  // The failed turns between and after the answered ones are neither kept nor counted.
  const std::vector<ChatTurn> history = {answered("uno"), answered("due"), failed("tre"),  answered("quattro"),
                                         failed("cinque"), answered("sei"), failed("sette")};
  // Answered turns are uno, due, quattro and sei; keeping the last three drops uno, and the failed
  // turns take no slot.
  const auto recent = recent_turns(history);
  EXPECT_EQ(questions(recent), (std::vector<std::string>{"due", "quattro", "sei"}));
  EXPECT_EQ(recent.front(), history[1]);  // whole turns, answers included
}

TEST(SearchText, QuestionFirstThenRecentQuestions) {
  // Without recent turns the question comes back untouched, spaces included; splitting and
  // filtering are left to fts_query.
  EXPECT_EQ(search_text("  Domanda?  ", {}), "  Domanda?  ");
  // Recent questions follow the question, oldest first, each after one space.
  EXPECT_EQ(search_text("E la scadenza?", {answered("Primo?"), answered("Secondo")}), "E la scadenza? Primo? Secondo");
}

TEST(SearchText, FollowUpSearchesTheEarlierQuestionToo) {
  // The failed turn is dropped by recent_turns, so "condominio" never reaches the search text.
  const auto recent = recent_turns({answered("Qual \xC3\xA8 il canone del contratto di affitto?"),
                                    failed("Chi paga il condominio?")});
  // "E" and "la" are too short and leave only "scadenza"; the earlier question adds its words in
  // order, losing "è", "il" and "di".
  EXPECT_EQ(fts_query(search_text("E la scadenza?", recent)),
            terms({"scadenza", "Qual", "canone", "del", "contratto", "affitto"}));
}

TEST(SearchText, RecentWordsFillOnlyTheFreeSlots) {
  const auto recent = recent_turns({answered("alfa beta gamma"), answered("delta epsilon")});
  const std::string question = "uno due tre quattro cinque sei sette otto nove dieci";
  // Ten question words take ten of the twelve slots, so only "alfa" and "beta" fit; the cap
  // applies to the combined text, question first.
  EXPECT_EQ(fts_query(search_text(question, recent)),
            terms({"uno", "due", "tre", "quattro", "cinque", "sei", "sette", "otto", "nove", "dieci", "alfa", "beta"}));
}

// ---- excerpt ---------------------------------------------------------------------------

TEST(Excerpt, CutsAtTheLimitInCodePoints) {
  const std::string e_grave = "\xC3\xA8";
  std::string exact;
  for (int i = 0; i < 280; ++i) exact += e_grave;
  // 280 "è" are 560 bytes but 280 code points, so the text fits the limit and comes back without
  // the ellipsis.
  EXPECT_EQ(excerpt(exact, 280), exact);
  // One more code point forces a cut to 280 followed by U+2026.
  EXPECT_EQ(excerpt(exact + "x", 280), exact + "\xE2\x80\xA6");

  // Whole texts are returned untrimmed; cut ones are trimmed at both ends before the ellipsis.
  const std::string padded = "  " + std::string(276, 'a') + "  ";
  // Two spaces, 276 letters and two spaces make exactly 280 code points: returned whole,
  // untrimmed.
  EXPECT_EQ(excerpt(padded, 280), padded);
  const std::string long_padded = "  " + std::string(277, 'a') + " \n" + "coda";
  // The first 280 code points are two spaces, 277 letters and one space; trimming leaves the
  // letters before the ellipsis.
  EXPECT_EQ(excerpt(long_padded, 280), std::string(277, 'a') + "\xE2\x80\xA6");
  // 279 letters plus U+2003 reach the limit; the em space is trimmed too, so trimming covers
  // Unicode spaces, not only ASCII.
  EXPECT_EQ(excerpt(std::string(279, 'a') + "\xE2\x80\x83" "b", 280), std::string(279, 'a') + "\xE2\x80\xA6");

  const std::string answer(2000, 'r');
  EXPECT_EQ(excerpt(answer, 900), std::string(900, 'r') + "\xE2\x80\xA6");
  EXPECT_EQ(excerpt("", 280), "");
  // A zero limit on non-empty text leaves only the ellipsis.
  EXPECT_EQ(excerpt("abc", 0), "\xE2\x80\xA6");
  // Invalid bytes become U+FFFD even when the text is not cut.
  EXPECT_EQ(excerpt("ab\xFF", 280), "ab\xEF\xBF\xBD");
}

// ---- searching a wiki ------------------------------------------------------------------

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before its body runs on a missing wiki.
    ASSERT_TRUE(initialize_registry(registry()));
    std::filesystem::create_directories(dir_ / "archivio");
    auto wiki = create_wiki(registry(), "Alfa", "it", dir_ / "archivio");
    ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
    // The id is needed by the importer, the root to locate the index database and the notes.
    id_ = wiki->id;
    root_ = wiki->root_path;
  }
  std::filesystem::path registry() const { return dir_ / "registry.sqlite3"; }
  std::filesystem::path database() const { return root_ / kIndexDatabaseName; }

  // Each call opens and drops its own connection and inserts outside any transaction, so the row
  // is committed before search_index reads. The path prefix is what document_path is later
  // compared against.
  std::int64_t add_document(const std::string& name) {
    auto db = Connection::open(database());
    auto insert = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, 'h', 'pdf')");
    const std::string path = "/documenti/" + name;
    insert->bind(1, std::string_view(name)).bind(2, std::string_view(path));
    EXPECT_TRUE(insert->run());
    return db->last_insert_rowid();
  }
  // Page and section left as nullopt come back as empty optionals from search_index, as
  // MissingPageAndSectionStayEmpty checks.
  void add_chunk(std::int64_t document, const std::string& content, std::optional<std::int64_t> page = std::nullopt,
                 std::optional<std::string> section = std::nullopt) {
    auto db = Connection::open(database());
    auto insert = db->prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, ?2, ?3, ?4)");
    insert->bind(1, document).bind(2, page).bind(3, section).bind(4, std::string_view(content));
    EXPECT_TRUE(insert->run());
  }
  // The note path search_index is expected to compute from the document id alone; nothing requires
  // the file to exist.
  std::string note(std::int64_t document) const {
    return (root_ / "sources" / ("source-" + std::to_string(document) + ".md")).string();
  }
  static std::vector<std::string> contents(const std::vector<SourceChunk>& found) {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.content);
    return out;
  }

  TempDir dir_;
  std::int64_t id_ = 0;
  std::filesystem::path root_;
};

TEST_F(SearchTest, RowBecomesSourceChunk) {
  const auto contratto = add_document("contratto.pdf");
  std::string content = "  Il canone di locazione " + std::string(250, 'x') + " scade a giugno e il resto";
  // Two spaces, 23 characters, 250 x and the tail give 301 code points, over the 280 excerpt
  // limit, so the excerpt is cut while content stays whole.
  ASSERT_EQ(text::code_point_count(content), 301u);
  add_chunk(contratto, content, 7, "Canone");

  // "Quando" and "il" are dropped, leaving the prefix terms for "scade" and "canone".
  auto found = search_index(root_, fts_query("Quando scade il canone?"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const SourceChunk& chunk = found->front();
  EXPECT_EQ(chunk.page, 7);
  EXPECT_EQ(chunk.document_name, "contratto.pdf");
  EXPECT_EQ(chunk.document_path, "/documenti/contratto.pdf");
  EXPECT_EQ(chunk.section, "Canone");
  EXPECT_EQ(chunk.content, content);
  EXPECT_EQ(chunk.excerpt, text::trim(text::take_code_points(content, 280)) + "\xE2\x80\xA6");
  EXPECT_EQ(chunk.wiki_path, note(contratto));
  EXPECT_FALSE(std::filesystem::exists(chunk.wiki_path));  // computed, not looked up
}

TEST_F(SearchTest, MissingPageAndSectionStayEmpty) {
  add_chunk(add_document("tabella.xlsx"), "Fornitori e importi");
  auto found = search_index(root_, fts_query("fornitori"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().page, std::nullopt);
  EXPECT_EQ(found->front().section, std::nullopt);
  EXPECT_EQ(found->front().excerpt, "Fornitori e importi");
}

TEST_F(SearchTest, AtMostFourBestFirstAcrossDocuments) {
  // Equal lengths; the chunk with more occurrences of the term ranks better.
  const auto a = add_document("a.pdf");
  const auto b = add_document("b.pdf");
  // Odd indices go to a (6, 4, 3 occurrences) and even ones to b (2, 1, 5), so the top four
  // alternate documents except where two from a sit together.
  const std::vector<int> occurrences = {2, 6, 1, 4, 5, 3};
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    std::string content;
    for (int k = 0; k < 8; ++k) content += k < occurrences[i] ? "scadenza " : "parola ";
    content += "n" + std::to_string(occurrences[i]);
    add_chunk(i % 2 ? a : b, content);
  }
  // "la" is too short, so only "scadenza" is searched; every chunk has nine tokens, so occurrences
  // alone order them.
  auto found = search_index(root_, fts_query("la scadenza"));
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> tags;
  // The tag after the last space names each chunk by its occurrence count.
  for (const auto& c : *found) tags.push_back(c.content.substr(c.content.rfind(' ') + 1));
  EXPECT_EQ(tags, (std::vector<std::string>{"n6", "n5", "n4", "n3"}));
  // n6 and n4 come from the same document and are both returned.
  EXPECT_EQ((*found)[0].wiki_path, note(a));
  EXPECT_EQ((*found)[2].wiki_path, note(a));
}

TEST_F(SearchTest, PrefixCaseAndDiacriticsFoldedThroughImport) {
  write_file(dir_ / "docs" / "a.txt", "La citta vecchia.");
  write_file(dir_ / "docs" / "b.txt", "Una CITT\xC3\x80 nuova.");
  write_file(dir_ / "docs" / "c.md", "# Diritti\n\nOgni cittadino vota.");
  write_file(dir_ / "docs" / "d.txt", "Il paese e la campagna.");
  auto imported = importer::import_documents_with_progress(registry(), id_, {dir_ / "docs"}, {});
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->imported, 4u);

  // One term, the prefix of "Città", must reach "citta" with the accent folded away, "CITTÀ" with
  // case folded, and "cittadino" as a prefix, but not the fourth file.
  auto found = search_index(root_, fts_query("Citt\xC3\xA0?"));
  ASSERT_TRUE(found) << found.error().message();
  std::set<std::string> names;
  for (const auto& c : *found) {
    names.insert(c.document_name);
    EXPECT_EQ(c.document_path, (dir_ / "docs" / c.document_name).string());
    EXPECT_TRUE(std::filesystem::exists(c.wiki_path)) << c.wiki_path;  // the import wrote the notes
    // The Markdown heading becomes the chunk's section during import.
    if (c.document_name == "c.md") EXPECT_EQ(c.section, "Diritti");
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "c.md"}));
}

TEST_F(SearchTest, OperatorsTypedByTheUserAreSearchedAsWords) {
  add_chunk(add_document("logica.pdf"), "regole NEAR e AND tra condizioni");
  add_chunk(add_document("altro.pdf"), "nessuna relazione");
  // Quoting turns NEAR, AND and condizioni into plain terms joined by OR; only the first chunk
  // holds any of them.
  auto found = search_index(root_, fts_query("NEAR(\"AND\" ^condizioni"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(contents(*found), std::vector<std::string>{"regole NEAR e AND tra condizioni"});
}

TEST_F(SearchTest, NothingFoundIsAnEmptyList) {
  add_chunk(add_document("a.pdf"), "contenuto qualsiasi");
  // No match is a success with an empty list, not an error.
  auto found = search_index(root_, fts_query("ornitorinco"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
}

TEST_F(SearchTest, EmptyExpressionDoesNotOpenTheDatabase) {
  const auto elsewhere = dir_ / "vuota";
  std::filesystem::create_directories(elsewhere);
  // The folder has no index; an empty expression returns before opening, so no database file
  // appears, unlike the non-empty search in UnusableDatabasesAreDatabaseErrors.
  auto found = search_index(elsewhere, "");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(std::filesystem::exists(elsewhere / kIndexDatabaseName));
}

TEST_F(SearchTest, OnlyCommittedPassagesAreSeenWhileAnImportWrites) {
  const auto doc = add_document("a.pdf");
  add_chunk(doc, "prima versione del verbale");
  auto writer = Connection::open(database());
  ASSERT_TRUE(writer);
  // The write transaction stays open across the search below: search_index must succeed on its own
  // connection and see only the committed row.
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO chunks(document_id, content) VALUES(" +
                           std::to_string(doc) + ", 'seconda versione del verbale');"));
  auto found = search_index(root_, fts_query("verbale"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(contents(*found), std::vector<std::string>{"prima versione del verbale"});
  ASSERT_TRUE(writer->exec("COMMIT"));
  // After the commit the second row is visible.
  found = search_index(root_, fts_query("verbale"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
}

// Counts this process's open descriptors on the index database and its WAL files.
int open_descriptors_on(const std::filesystem::path& database) {
  int count = 0;
  // Reads this process's descriptors through Linux's /proc; entries whose link cannot be read are
  // skipped. A prefix match also counts the database's -wal and -shm files.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(database.string())) ++count;
  }
  return count;
}

TEST_F(SearchTest, ConnectionClosedBeforeReturning) {
  add_chunk(add_document("a.pdf"), "contenuto del verbale");
  // Zero here shows the fixture's helper connections are already closed, so the count after the
  // search measures search_index alone.
  ASSERT_EQ(open_descriptors_on(database()), 0);
  auto found = search_index(root_, fts_query("verbale"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(open_descriptors_on(database()), 0);
  // The folder does not exist, so opening fails; the failure path must close its connection too.
  auto failed = search_index(dir_ / "archivio-senza-db", fts_query("verbale"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(open_descriptors_on(dir_ / "archivio-senza-db"), 0);
}

TEST_F(SearchTest, UnusableDatabasesAreDatabaseErrors) {
  // A deleted index database is created empty on open and lacks its tables.
  const auto missing = dir_ / "senza-indice";
  std::filesystem::create_directories(missing);
  // Opening creates an empty database file, so the failure is the missing chunks_fts table,
  // reported with SQLite's message after the fixed prefix.
  auto found = search_index(missing, fts_query("verbale"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), DataError::Kind::Database);
  EXPECT_EQ(found.error().message(), "database non disponibile: no such table: chunks_fts");
  EXPECT_TRUE(std::filesystem::exists(missing / kIndexDatabaseName));

  const auto garbage = dir_ / "rotto";
  // 8192 bytes of 'z' are no SQLite header, so the error is raised as soon as the file is read.
  write_file(garbage / std::string(kIndexDatabaseName), std::string(8192, 'z'));
  found = search_index(garbage, fts_query("verbale"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "database non disponibile: file is not a database");

  // A missing documents table fails the whole search, not only the rows it would join.
  auto db = Connection::open(database());
  // The connection stays open while the search runs; the dropped table is already committed
  // because exec runs outside a transaction.
  ASSERT_TRUE(db->exec("DROP TABLE documents"));
  found = search_index(root_, fts_query("verbale"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "database non disponibile: no such table: documents");
}

TEST_F(SearchTest, UnreadableTextIsAnErrorNotAPartialList) {
  const auto doc = add_document("a.pdf");
  add_chunk(doc, "verbale verbale verbale buono");
  // The second chunk also matches, so one unreadable row among good ones fails the whole search
  // rather than being skipped.
  add_chunk(doc, "verbale rovinato \xFF\xFE");
  auto found = search_index(root_, fts_query("verbale"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "database non disponibile: invalid UTF-8 text in column 4 (content)");
}

}  // namespace
}  // namespace corvia::database
