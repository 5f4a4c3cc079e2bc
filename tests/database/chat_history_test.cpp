/*
 * Tests the chat history of one wiki: the JSON form of a turn and the reader's rules, the rows
 * kept in the wiki's database, and the Markdown transcript written beside them. persist_chat_turn
 * writes one turn by id. sync_chat_history adds the answered turns of a list and leaves stored
 * rows alone. clear_chat_history empties the rows and leaves only the header in the transcript.
 * chat_history, chat_history_json and write_chat_history read the rows back. The fixture gives a
 * freshly created wiki, and each test checks the transcript file and the rows after the calls
 * under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::database {
namespace {

using testing::read_file;
using testing::TempDir;

// Builds an answer whose insufficientSources flag is false, so tests only vary its text and
// citations.
ChatAnswer answer(std::string text, std::vector<Citation> citations = {}) {
  return ChatAnswer{std::move(text), std::move(citations), false};
}

// Builds a turn with no error; passing std::nullopt for the answer gives a pending turn, which
// sync never stores.
ChatTurn turn(std::string id, std::string question, std::optional<ChatAnswer> a, std::string created_at) {
  return ChatTurn{std::move(id), std::move(question), std::move(a), std::nullopt, std::move(created_at)};
}

// Works on the wiki the base fixture provides: root_ is its folder and id_ is its id in
// registry().
class ChatHistoryTest : public testing::WikiFixture {
 protected:
  // Reads the whole Markdown file the history is mirrored to in the wiki's folder.
  std::string transcript() const { return read_file(root_ / "chat-history.md"); }
  // On error it records a failure and returns an empty list, so the test goes on and also fails on
  // its later checks.
  std::vector<ChatTurn> history() {
    auto h = chat_history(registry(), id_);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h.value_or(std::vector<ChatTurn>{});
  }
};

// Serialization alone, with no wiki: append_json writes a turn, chat_turn_from_json and
// chat_turn_from_value read one, and both must give back exactly the turn that was written.
TEST(ChatTypes, JsonShapesAndReaderRules) {
  const Citation c{"Bilancio \"2024\"\\.pdf", "/doc/Bilancio.pdf", 3, std::nullopt, "riga\n\ttab \x01 \xC3\xA8", std::nullopt};
  const ChatTurn t = turn("t1", "Quanto?", answer("Molto [Fonte 1]", {c}), "2025-01-31T09:15:02.123Z");
  std::string text;
  ASSERT_TRUE(append_json(text, t));
  // Keys come out in a fixed order, with null for an absent optional, which is what lets a
  // byte-for-byte comparison with the library's dump succeed.
  EXPECT_EQ(text,
            R"({"id":"t1","question":"Quanto?","answer":{"answer":"Molto [Fonte 1]","citations":[{"documentName":"Bilancio \"2024\"\\.pdf","documentPath":"/doc/Bilancio.pdf","page":3,"section":null,"excerpt":"riga\n\ttab \u0001 è","wikiPath":null}],"insufficientSources":false},"error":null,"createdAt":"2025-01-31T09:15:02.123Z"})");
  // The writer agrees with a general JSON library, and the reader reads back what it wrote.
  EXPECT_EQ(Json::parse(text).dump(), text);
  EXPECT_EQ(chat_turn_from_json(text).value(), t);
  EXPECT_EQ(chat_turn_from_value(Json::parse(text)).value(), t);
  // Optional keys may be missing; extra keys are ignored.
  auto minimal = chat_turn_from_json(std::string_view(R"({"id":"x","question":"q","createdAt":"c","altro":1})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->answer.has_value());
  // Each entry breaks one rule: id missing, id not a string, answer without insufficientSources,
  // page not an integer, page one past the int64 maximum, citation without documentName, flag
  // given as a string, numeric error, top-level array, and JSON cut short.
  const char* invalid[] = {
      R"({"question":"q","createdAt":"c"})",
      R"({"id":1,"question":"q","createdAt":"c"})",
      R"({"id":"x","question":"q","createdAt":"c","answer":{"answer":"a","citations":[]}})",
      R"({"id":"x","question":"q","createdAt":"c","answer":{"answer":"a","citations":[{"documentName":"d","documentPath":"p","excerpt":"e","page":1.5}],"insufficientSources":false}})",
      R"({"id":"x","question":"q","createdAt":"c","answer":{"answer":"a","citations":[{"documentName":"d","documentPath":"p","excerpt":"e","page":9223372036854775808}],"insufficientSources":false}})",
      R"({"id":"x","question":"q","createdAt":"c","answer":{"answer":"a","citations":[{"documentPath":"p","excerpt":"e"}],"insufficientSources":false}})",
      R"({"id":"x","question":"q","createdAt":"c","answer":{"answer":"a","citations":[],"insufficientSources":"no"}})",
      R"({"id":"x","question":"q","createdAt":"c","error":5})",
      R"(["x"])",
      R"({"id":"x","question":"q","createdAt":"c")",
  };
  for (const char* json : invalid) EXPECT_FALSE(chat_turn_from_json(std::string_view(json)).has_value()) << json;
  // Text that is not UTF-8 cannot be written.
  EXPECT_FALSE(chat_answer_json(answer("rotta \xFF")).has_value());
}

// With the table dropped, the history of an existing wiki must read as empty instead of failing,
// while an unknown id still fails with the registry's message.
TEST_F(ChatHistoryTest, NewWikiHasEmptyHistoryEvenWithoutTables) {
  {
    // The braces close this connection before history() opens its own.
    auto db = Connection::open(root_ / "wiki.sqlite3");
    ASSERT_TRUE(db->exec("DROP TABLE chat_turns"));
  }
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(chat_history(registry(), 4242).error().message(), "Wiki non trovata");
}

// Pins the whole transcript: the header, then for each turn its question, its answer, and a
// sources list that gives a page only when the citation has one.
TEST_F(ChatHistoryTest, TranscriptByteForByte) {
  const Citation paged{"Bilancio.pdf", "/d/Bilancio.pdf", 3, "Sezione", "e", "/w/sources/source-1.md"};
  const Citation plain{"note.txt", "/d/note.txt", std::nullopt, std::nullopt, "e", std::nullopt};
  // The question keeps its line break in the transcript; the second turn has no citations, so it
  // gets no Fonti heading.
  ASSERT_TRUE(persist_chat_turn(root_, "t1", "Prima?\nsu due righe", answer("Risposta *uno* [Fonte 1]", {paged, plain}),
                                "2025-01-01T00:00:00.000Z"));
  ASSERT_TRUE(persist_chat_turn(root_, "t2", "Seconda?", answer("Nessuna fonte"), "2025-01-02T00:00:00.000Z"));
  EXPECT_EQ(transcript(),
            "# Cronologia chat\n\nConversazione locale di Corvia Wiki AI.\n\n"
            "## Domanda\n\nPrima?\nsu due righe\n\n"
            "### Risposta\n\nRisposta *uno* [Fonte 1]\n\n"
            "### Fonti\n\n- Bilancio.pdf, pagina 3\n- note.txt\n\n"
            "## Domanda\n\nSeconda?\n\n"
            "### Risposta\n\nNessuna fonte\n\n");
  // The header is the transcript's opening up to the first question: title line plus blank line,
  // 19 bytes, and one sentence plus blank line, 41 bytes, 60 in all.
  EXPECT_EQ(kChatHistoryHeader.size(), 60u);
}

// Turns are ordered by created_at, and equal dates keep the order of insertion: c has the earliest
// date, then b comes before a because b was inserted first.
TEST_F(ChatHistoryTest, OrderIsCreatedAtThenInsertion) {
  ASSERT_TRUE(persist_chat_turn(root_, "b", "B", answer("b"), "2025-01-02"));
  ASSERT_TRUE(persist_chat_turn(root_, "c", "C", answer("c"), "2025-01-01"));
  ASSERT_TRUE(persist_chat_turn(root_, "a", "A", answer("a"), "2025-01-02"));
  auto turns = history();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].id, "c");
  EXPECT_EQ(turns[1].id, "b");
  EXPECT_EQ(turns[2].id, "a");
  EXPECT_FALSE(turns[0].error.has_value());
}

// Persisting an existing id replaces its question and date, but a sync holding the same id leaves
// the stored row as it was.
TEST_F(ChatHistoryTest, PersistReplacesButSyncNeverChangesStoredRows) {
  ASSERT_TRUE(persist_chat_turn(root_, "t1", "vecchia", answer("vecchia"), "2025-01-01"));
  ASSERT_TRUE(persist_chat_turn(root_, "t1", "nuova", answer("nuova"), "2025-01-05"));
  auto turns = history();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].question, "nuova");
  EXPECT_EQ(turns[0].created_at, "2025-01-05");
  ASSERT_TRUE(sync_chat_history(registry(), id_, {turn("t1", "dalla pagina", answer("diversa"), "2025-02-01")}));
  turns = history();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].question, "nuova");
}

// The list holds 250 answered turns plus 25 pending ones (every tenth i, from 0 to 240). Sync
// keeps the first 200 answered turns of the list, t0 to t199, even though their created_at runs
// backwards, so the cut follows position in the list and not time.
TEST_F(ChatHistoryTest, SyncStoresAtMostTwoHundredAnsweredTurnsInListOrder) {
  std::vector<ChatTurn> turns;
  for (int i = 0; i < 250; ++i) {
    char created[32];
    // Three-digit seconds, 250 down to 1, keep the strings sortable as text.
    std::snprintf(created, sizeof created, "2025-01-01T00:00:%03d", 250 - i);  // reverse time order
    turns.push_back(turn("t" + std::to_string(i), "q", answer("a"), created));
    if (i % 10 == 0) turns.push_back(turn("pending" + std::to_string(i), "q", std::nullopt, created));
  }
  ASSERT_TRUE(sync_chat_history(registry(), id_, turns));
  auto stored = history();
  ASSERT_EQ(stored.size(), 200u);
  std::set<std::string> ids;
  for (const auto& t : stored) ids.insert(t.id);
  EXPECT_TRUE(ids.contains("t0"));
  EXPECT_TRUE(ids.contains("t199"));
  EXPECT_FALSE(ids.contains("t200"));
  // Pending turns are never stored, even those inside the first 200 of the list.
  EXPECT_FALSE(ids.contains("pending0"));
}

// With only a pending turn, nothing is stored, yet the removed transcript is written again, now
// holding the header alone.
TEST_F(ChatHistoryTest, SyncOfOnlyPendingTurnsStoresNothingButRewritesTranscript) {
  std::filesystem::remove(root_ / "chat-history.md");
  ASSERT_TRUE(sync_chat_history(registry(), id_, {turn("p", "q", std::nullopt, "c")}));
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(transcript(), kChatHistoryHeader);
}

// Sync is all or nothing: the bad second turn rolls back the valid first one too, and the
// transcript stays as it was.
TEST_F(ChatHistoryTest, FailingSyncStoresNoneOfItsTurnsAndLeavesTranscript) {
  ASSERT_TRUE(persist_chat_turn(root_, "keep", "q", answer("a"), "2025-01-01"));
  const std::string before = transcript();
  // Invalid UTF-8 in an answer makes the JSON writer fail on the second turn.
  std::vector<ChatTurn> turns = {turn("n1", "q", answer("buona"), "2025-01-02"),
                                 turn("n2", "q", answer("rotta \xFF"), "2025-01-03")};
  auto result = sync_chat_history(registry(), id_, turns);
  ASSERT_FALSE(result.has_value());
  // The writer's failure is reported as a file-operation error, not as a database error.
  EXPECT_TRUE(result.error().message().starts_with("operazione sui file non riuscita: ")) << result.error().message();
  auto stored = history();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "keep");
  EXPECT_EQ(transcript(), before);
}

// Clearing keeps the transcript file, cut back to its header.
TEST_F(ChatHistoryTest, ClearLeavesHeaderOnly) {
  ASSERT_TRUE(persist_chat_turn(root_, "t1", "q", answer("a"), "2025-01-01"));
  ASSERT_TRUE(clear_chat_history(registry(), id_));
  EXPECT_EQ(transcript(), kChatHistoryHeader);
  EXPECT_TRUE(history().empty());
}

// A row whose answer JSON no longer parses makes chat_history and write_chat_history both fail
// until clearing removes the row.
TEST_F(ChatHistoryTest, DamagedRowFailsReadsUntilCleared) {
  ASSERT_TRUE(persist_chat_turn(root_, "t1", "q", answer("a"), "2025-01-01"));
  {
    auto db = Connection::open(root_ / "wiki.sqlite3");
    // The stored answer loses its closing brace.
    ASSERT_TRUE(db->exec("UPDATE chat_turns SET answer_json = '{\"answer\": 3'"));
  }
  auto read = chat_history(registry(), id_);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("operazione sui file non riuscita: ")) << read.error().message();
  EXPECT_FALSE(write_chat_history(root_).has_value());
  ASSERT_TRUE(clear_chat_history(registry(), id_));
  EXPECT_TRUE(history().empty());
}

// Without the table, a write fails with SQLite's message after the database prefix, while a read
// treats the missing table as an empty history.
TEST_F(ChatHistoryTest, StoreWithoutTablesIsADatabaseError) {
  {
    auto db = Connection::open(root_ / "wiki.sqlite3");
    ASSERT_TRUE(db->exec("DROP TABLE chat_turns"));
  }
  auto result = clear_chat_history(registry(), id_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "database non disponibile: no such table: chat_turns");
}

// Readers list wikis and read and sync the history while another thread writes turns to
// the same wiki. The busy time-out orders the writers: nothing fails and nothing is lost.
TEST_F(ChatHistoryTest, ConcurrentReadersAndWriterLoseNothing) {
  constexpr int kWrites = 60;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  // Slots 0 to 7 hold each reader's last error and slot 8 holds the writer's, so each thread
  // writes only its own slot.
  std::vector<std::string> errors(9);
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      char created[32];
      std::snprintf(created, sizeof created, "2025-03-01T00:00:%03d", i);
      auto r = persist_chat_turn(root_, "w" + std::to_string(i), "domanda", answer("risposta"), created);
      if (!r) {
        ++failures;
        errors[8] = r.error().message();
      }
    }
    // Readers loop while this is true and also until they have run at least three rounds, so every
    // reader does some work even if the writer finishes first.
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      int round = 0;
      while (writing || round < 3) {
        bool ok = true;
        std::string message;
        // Every round lists the wikis, reads the history and syncs one turn with an id unique to
        // that reader and round, mixing registry reads with writes to the wiki.
        if (auto l = list_wikis(registry()); !l) ok = false, message = l.error().message();
        if (auto h = chat_history(registry(), id_); !h) ok = false, message = h.error().message();
        auto s = sync_chat_history(registry(), id_,
                                   {turn("r" + std::to_string(r) + "-" + std::to_string(round), "q", answer("a"),
                                         "2025-04-01")});
        if (!s) ok = false, message = s.error().message();
        if (!ok) {
          ++failures;
          errors[r] = message;
        }
        ++round;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(errors);
  auto turns = history();
  int written = 0;
  // Reader turns share the table, so only the w-prefixed ids are counted: all 60 of the writer's
  // turns must be there.
  for (const auto& t : turns) written += t.id.starts_with("w");
  EXPECT_EQ(written, kWrites);
  // The transcript is the one written last and holds every stored turn.
  EXPECT_EQ(transcript(), chat_history_markdown(turns));
}

}  // namespace
}  // namespace corvia::database

namespace corvia::database {
namespace {

// The JSON reply is written straight from the stored rows: it must say the same as the
// records read back, whether the stored answer has our own shape or another valid one.
TEST_F(ChatHistoryTest, JsonReplyMatchesTheRecordsForEveryStoredShape) {
  const Citation c{"a.pdf", "/d/a.pdf", 2, "Sez", "estratto \"citato\"", "/w/sources/source-1.md"};
  ASSERT_TRUE(persist_chat_turn(root_, "t1", "Domanda\ncon a capo", answer("Risposta", {c}), "2025-01-01"));
  {
    auto db = Connection::open(root_ / "wiki.sqlite3");
    // Inserted straight into the table: keys in another order, an escaped è and an extra key, a
    // form the writer's fixed key order never produces.
    ASSERT_TRUE(db->exec(
        R"(INSERT INTO chat_turns VALUES('t2', 'q2', '{ "insufficientSources": true, "citations": [], "answer": "B\u00e8", "extra": 1 }', '2025-01-02'))"));
  }
  auto json = chat_history_json(registry(), id_);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // The expected reply is the records read back, each one written by append_json and joined with
  // commas into a JSON array.
  std::string expected = "[";
  for (const auto& t : history()) {
    if (expected.size() > 1) expected += ",";
    ASSERT_TRUE(append_json(expected, t));
  }
  expected += "]";
  EXPECT_EQ(*json, expected);
  // Once read back, the foreign row comes out in the writer's key order, without the extra key and
  // with è as raw UTF-8.
  EXPECT_EQ(Json::parse(*json)[1]["answer"].dump(), R"({"answer":"Bè","citations":[],"insufficientSources":true})");
  // A damaged row fails the JSON reply the same way.
  {
    auto db = Connection::open(root_ / "wiki.sqlite3");
    // An empty citation object lacks documentName, which the reader requires.
    ASSERT_TRUE(db->exec(R"(UPDATE chat_turns SET answer_json = '{"answer":"x","citations":[{}],"insufficientSources":false}' WHERE id = 't2')"));
  }
  auto damaged = chat_history_json(registry(), id_);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "operazione sui file non riuscita: manca la chiave \"documentName\"");
}

}  // namespace
}  // namespace corvia::database

namespace corvia::database {
namespace {

// The transcript a person saves: the wiki's name as title, the answered turns numbered in
// order, each answer as the model wrote it (Markdown stays Markdown), and the sources with the
// numbers the answer cites them by, a page only where the source has one. A turn without an
// answer (one that failed and was never stored that way) is left out without using a number.
TEST(ChatTranscript, QuestionsAnswersAndNumberedSources) {
  // Only the contract has a page, so only its source line ends with "pagina 3"; the section Canone
  // is not printed.
  const Citation contract{"contratto.pdf", "/d/contratto.pdf", 3, "Canone", "Il canone…", std::nullopt};
  const Citation note{"nota.md", "/d/nota.md", std::nullopt, std::nullopt, "Scadenze…", std::nullopt};
  // Turn t2 has only an error, so "Domanda 2" goes to t3, and t3 has no citations, so it gets no
  // Fonti section.
  const std::vector<ChatTurn> turns = {
      {"t1", "Quanto costa il canone?", ChatAnswer{"**500 euro** al mese [Fonte 1], da pagare entro il 5 [Fonte 2].",
                                                   {contract, note}, false}, std::nullopt, "2025-01-01"},
      {"t2", "E la caparra?", std::nullopt, "LM Studio non risponde", "2025-01-02"},
      {"t3", "Chi è l'amministratore?", ChatAnswer{"Le fonti non lo dicono.", {}, true}, std::nullopt, "2025-01-03"},
  };
  EXPECT_EQ(chat_transcript_markdown("Casa al mare", turns),
            "# Conversazione: Casa al mare\n"
            "\n"
            "Trascrizione della conversazione con Corvia Wiki AI, dalle fonti della wiki «Casa al mare».\n"
            "\n"
            "## Domanda 1\n"
            "\n"
            "Quanto costa il canone?\n"
            "\n"
            "### Risposta\n"
            "\n"
            "**500 euro** al mese [Fonte 1], da pagare entro il 5 [Fonte 2].\n"
            "\n"
            "### Fonti\n"
            "\n"
            "- [Fonte 1] contratto.pdf, pagina 3\n"
            "- [Fonte 2] nota.md\n"
            "\n"
            "## Domanda 2\n"
            "\n"
            "Chi è l'amministratore?\n"
            "\n"
            "### Risposta\n"
            "\n"
            "Le fonti non lo dicono.\n");
  // With no turns, the transcript is only the title and its introductory sentence.
  EXPECT_EQ(chat_transcript_markdown("Vuota", {}),
            "# Conversazione: Vuota\n\nTrascrizione della conversazione con Corvia Wiki AI, dalle fonti della wiki «Vuota».\n");
}

}  // namespace
}  // namespace corvia::database
