/*
 * Keeps a wiki's conversation in the chat_turns table of its index database and rebuilds
 * chat-history.md from it. Each writer changes rows on a connection scoped to its own block, then
 * calls write_chat_history. That function reopens the database, reads every turn and rewrites the
 * file whole. Readers go through open_history, which runs initialize_wiki first. Answers are
 * stored as compact JSON made and parsed by chat_types.
 */
#include "database/chat_history.hpp"

#include "database/registry.hpp"
#include "database/wiki_folder.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

// Compact JSON of an answer; strings that are not valid UTF-8 make the writer fail.
DataResult<std::string> answer_text(const ChatAnswer& answer) {
  auto json = chat_answer_json(answer);
  if (!json) return std::unexpected(DataError::io(json.error()));
  return std::move(*json);
}

DataResult<Connection> open_index(const std::filesystem::path& wiki_folder) {
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  return std::move(*connection);
}

// Both readers rely on this column order: 0 id, 1 question, 2 answer_json, 3 created_at. rowid
// settles the order of turns with equal created_at.
constexpr std::string_view kSelectTurns =
    "SELECT id, question, answer_json, created_at FROM chat_turns ORDER BY created_at, rowid";

// The wiki's index database with its tables made sure of, for the readers of the history.
DataResult<Connection> open_history(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto root = wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  if (auto initialized = initialize_wiki(*root / kIndexDatabaseName); !initialized) {
    return std::unexpected(initialized.error());
  }
  return open_index(*root);
}

}  // namespace

// Every row must parse, so each returned turn has its answer set. A database error or one
// malformed answer_json fails the whole read instead of skipping the row.
DataResult<std::vector<ChatTurn>> read_chat_turns(Connection& connection) {
  auto statement = connection.prepare(kSelectTurns);
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  std::vector<ChatTurn> turns;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    ChatTurn turn;
    turn.id = statement->column_text(0);
    turn.question = statement->column_text(1);
    turn.created_at = statement->column_text(3);
    auto answer = chat_answer_from_json(statement->column_text(2));
    if (!answer) return std::unexpected(DataError::io(answer.error()));
    turn.answer = std::move(*answer);
    turns.push_back(std::move(turn));
  }
  return turns;
}

DataResult<std::vector<ChatTurn>> chat_history(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto connection = open_history(registry_path, wiki_id);
  if (!connection) return std::unexpected(connection.error());
  return read_chat_turns(*connection);
}

DataResult<std::string> chat_history_json(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto connection = open_history(registry_path, wiki_id);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(kSelectTurns);
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  // Stored answers were written by our own writer: when one checks out it is copied into
  // the reply as it is, without being rebuilt.
  std::string out = "[";
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    const std::string_view answer = statement->column_view(2);
    auto checked = check_chat_answer_json(answer);
    if (!checked) return std::unexpected(DataError::io(checked.error()));
    const std::string_view id = statement->column_view(0), question = statement->column_view(1),
                           created_at = statement->column_view(3);
    // These columns go straight into JSON strings, and append_json_string escapes only quotes,
    // backslashes and control bytes, so UTF-8 must be checked here.
    if (!text::is_valid_utf8(id) || !text::is_valid_utf8(question) || !text::is_valid_utf8(created_at)) {
      return std::unexpected(DataError::io("testo non valido (UTF-8) nella cronologia"));
    }
    // out holds just "[" before the first object, so a size above one means a comma is needed.
    if (out.size() > 1) out.push_back(',');
    out += "{\"id\":";
    append_json_string(out, id);
    out += ",\"question\":";
    append_json_string(out, question);
    out += ",\"answer\":";
    // true means the stored keys are exactly the writer's, in its order, so the text is copied
    // verbatim. Otherwise the answer is parsed and written again in canonical form.
    if (*checked) {
      out += answer;
    } else if (auto written = append_json(out, *chat_answer_from_json(answer)); !written) {
      return std::unexpected(DataError::io(written.error()));
    }
    // Stored turns have no error column, so this field is always null.
    out += ",\"error\":null,\"createdAt\":";
    append_json_string(out, created_at);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Unanswered turns are skipped, and sources are listed without the [Fonte N] numbers that
// chat_transcript_markdown adds.
std::string chat_history_markdown(const std::vector<ChatTurn>& turns) {
  std::string out(kChatHistoryHeader);
  for (const auto& turn : turns) {
    if (!turn.answer) continue;
    out += "## Domanda\n\n" + turn.question + "\n\n";
    out += "### Risposta\n\n" + turn.answer->answer + "\n\n";
    if (!turn.answer->citations.empty()) {
      out += "### Fonti\n\n";
      for (const auto& citation : turn.answer->citations) {
        out += "- " + citation.document_name;
        if (citation.page) out += ", pagina " + std::to_string(*citation.page);
        out += "\n";
      }
      out += "\n";
    }
  }
  return out;
}

std::string chat_transcript_markdown(std::string_view wiki_name, const std::vector<ChatTurn>& turns) {
  std::string out = "# Conversazione: " + std::string(wiki_name) + "\n\n";
  out += "Trascrizione della conversazione con Corvia Wiki AI, dalle fonti della wiki \xC2\xAB" + std::string(wiki_name) +
         "\xC2\xBB.\n";
  // Only answered turns take a number, so skipped ones leave no gap in the numbering.
  std::size_t number = 0;
  for (const auto& turn : turns) {
    if (!turn.answer) continue;
    out += "\n## Domanda " + std::to_string(++number) + "\n\n" + turn.question + "\n\n";
    out += "### Risposta\n\n" + turn.answer->answer + "\n";
    if (turn.answer->citations.empty()) continue;
    out += "\n### Fonti\n\n";
    // i + 1 is the citation's position in the answer, the same N that build_input gave the passage
    // in the prompt.
    for (std::size_t i = 0; i < turn.answer->citations.size(); ++i) {
      const auto& citation = turn.answer->citations[i];
      out += "- [Fonte " + std::to_string(i + 1) + "] " + citation.document_name;
      if (citation.page) out += ", pagina " + std::to_string(*citation.page);
      out += "\n";
    }
  }
  return out;
}

// The connection goes out of scope before the file is written. The file is rebuilt from the rows
// each time, so a failed write leaves the rows intact and the next successful call brings the file
// up to date.
DataResult<void> write_chat_history(const std::filesystem::path& wiki_folder) {
  std::vector<ChatTurn> turns;
  {
    auto connection = open_index(wiki_folder);
    if (!connection) return std::unexpected(connection.error());
    auto read = read_chat_turns(*connection);
    if (!read) return std::unexpected(read.error());
    turns = std::move(*read);
  }
  auto written = files::write_whole(wiki_folder / "chat-history.md", chat_history_markdown(turns));
  if (!written) return std::unexpected(DataError::io(written.error()));
  return {};
}

// The answer is serialised before the database is opened, so invalid UTF-8 fails before anything
// is written. INSERT OR REPLACE makes a repeated id overwrite its row. If the markdown rewrite
// then fails, the row stays saved and the error is still returned.
DataResult<void> persist_chat_turn(const std::filesystem::path& wiki_folder, std::string_view id,
                                   std::string_view question, const ChatAnswer& answer,
                                   std::string_view created_at) {
  auto json = answer_text(answer);
  if (!json) return std::unexpected(json.error());
  {
    auto connection = open_index(wiki_folder);
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(
        "INSERT OR REPLACE INTO chat_turns(id, question, answer_json, created_at) VALUES(?1, ?2, ?3, ?4)");
    if (!statement) return std::unexpected(DataError::database(statement.error()));
    statement->bind(1, id).bind(2, question).bind(3, std::string_view(*json)).bind(4, created_at);
    if (auto done = statement->run(); !done) return std::unexpected(DataError::database(done.error()));
  }
  return write_chat_history(wiki_folder);
}

// Merges a caller's list of turns in one transaction. INSERT OR IGNORE keeps rows already stored
// under the same id, and unanswered turns are skipped. Any failure returns before the commit.
DataResult<void> sync_chat_history(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                   const std::vector<ChatTurn>& turns) {
  auto root = wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  {
    auto connection = open_index(*root);
    if (!connection) return std::unexpected(connection.error());
    auto transaction = Transaction::begin(*connection);
    if (!transaction) return std::unexpected(DataError::database(transaction.error()));
    auto statement = connection->prepare(
        "INSERT OR IGNORE INTO chat_turns(id, question, answer_json, created_at) VALUES(?1, ?2, ?3, ?4)");
    if (!statement) return std::unexpected(DataError::database(statement.error()));
    std::size_t passed = 0;
    for (const auto& turn : turns) {
      // passed counts runs of the insert, ignored duplicates included, so a list of 250 answered
      // turns stops after the first 200 whether or not they already exist.
      if (passed == kMaxSyncedTurns) break;
      if (!turn.answer) continue;
      auto json = answer_text(*turn.answer);
      if (!json) return std::unexpected(json.error());  // the transaction rolls back
      // reset lets the one prepared statement run again for each turn.
      statement->reset();
      statement->bind(1, std::string_view(turn.id))
          .bind(2, std::string_view(turn.question))
          .bind(3, std::string_view(*json))
          .bind(4, std::string_view(turn.created_at));
      if (auto done = statement->run(); !done) return std::unexpected(DataError::database(done.error()));
      ++passed;
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(DataError::database(committed.error()));
    }
  }
  return write_chat_history(*root);
}

DataResult<void> clear_chat_history(const std::filesystem::path& registry_path, std::int64_t wiki_id) {
  auto root = wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  {
    auto connection = open_index(*root);
    if (!connection) return std::unexpected(connection.error());
    // Removes every turn, after which the markdown is rewritten to just the header.
    if (auto done = connection->exec("DELETE FROM chat_turns"); !done) {
      return std::unexpected(DataError::database(done.error()));
    }
  }
  return write_chat_history(*root);
}

}  // namespace corvia::database
