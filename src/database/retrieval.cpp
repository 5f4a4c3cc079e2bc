#include "database/retrieval.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "database/source_note.hpp"
#include "database/wiki_folder.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

// Words that carry no meaning of their own in an Italian question; compared with the
// word's full lower-case form.
constexpr std::array<std::string_view, 20> kQuestionWords = {
    "chi",   "che",   "cosa",  "come",  "dove",   "sono",   "quale",  "quali",  "della",          "delle",
    "degli", "nella", "nelle", "fammi", "dimmi",  "quando", "questo", "questa", "perche", "perch\xC3\xA9"};

bool is_alphanumeric(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string full_lower_case(std::string_view word) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_question_word(std::string_view word) {
  const std::string lowered = full_lower_case(word);
  return std::find(kQuestionWords.begin(), kQuestionWords.end(), lowered) != kQuestionWords.end();
}

// A word of the search text: its bytes as written and its length in code points.
struct Word {
  std::string_view bytes;
  std::size_t code_points = 0;
};

// Calls `take` for each word in order until it returns false.
template <typename Take>
void for_each_word(std::string_view text, Take&& take) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  std::int64_t start = -1;
  std::size_t count = 0;
  while (i < length) {
    const std::int64_t here = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);  // c < 0 for an invalid sequence, which separates words
    if (c >= 0 && is_alphanumeric(c)) {
      if (start < 0) start = here;
      ++count;
      continue;
    }
    if (start >= 0) {
      if (!take(Word{text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)), count})) return;
      start = -1;
      count = 0;
    }
  }
  if (start >= 0) take(Word{text.substr(static_cast<std::size_t>(start)), count});
}

// A text column as valid UTF-8; anything else is an unreadable row.
DataResult<std::string> text_column(const Statement& statement, int column, std::string_view name) {
  std::string value = statement.column_text(column);
  if (!text::is_valid_utf8(value)) {
    return std::unexpected(DataError::database("invalid UTF-8 text in column " + std::to_string(column) + " (" +
                                               std::string(name) + ")"));
  }
  return value;
}

}  // namespace

std::vector<ChatTurn> recent_turns(const std::vector<ChatTurn>& history) {
  std::vector<ChatTurn> recent;
  for (auto it = history.rbegin(); it != history.rend() && recent.size() < kRecentTurnLimit; ++it) {
    if (it->answer) recent.push_back(*it);
  }
  std::reverse(recent.begin(), recent.end());
  return recent;
}

std::string search_text(std::string_view question, const std::vector<ChatTurn>& recent) {
  std::string out(question);
  for (const auto& turn : recent) {
    out += ' ';
    out += turn.question;
  }
  return out;
}

std::string fts_query(std::string_view search_text) {
  std::string expression;
  std::size_t terms = 0;
  for_each_word(search_text, [&](const Word& word) {
    if (word.code_points < kMinTermLength || is_question_word(word.bytes)) return true;
    if (terms > 0) expression += " OR ";
    expression += '"';
    expression += word.bytes;
    expression += "\"*";
    return ++terms < kMaxSearchTerms;
  });
  return expression;
}

namespace {

// One passage from a row of name, original path, page, section, content and document id.
DataResult<SourceChunk> read_chunk(const Statement& statement, const std::filesystem::path& wiki_folder) {
  SourceChunk chunk;
  auto name = text_column(statement, 0, "name");
  if (!name) return std::unexpected(name.error());
  auto path = text_column(statement, 1, "original_path");
  if (!path) return std::unexpected(path.error());
  auto content = text_column(statement, 4, "content");
  if (!content) return std::unexpected(content.error());
  chunk.page = statement.column_optional_int64(2);
  if (!statement.column_is_null(3)) {
    auto section = text_column(statement, 3, "section");
    if (!section) return std::unexpected(section.error());
    chunk.section = std::move(*section);
  }
  const std::int64_t document_id = statement.column_int64(5);
  chunk.document_name = std::move(*name);
  chunk.document_path = std::move(*path);
  chunk.content = std::move(*content);
  chunk.excerpt = excerpt(chunk.content, kCitationExcerptLimit);
  chunk.wiki_path = text::path_text(source_note_path(wiki_folder, document_id));
  return chunk;
}

// The passages of the shortcut's first rows, read through the same joins as the statement.
// nullopt when one of them lost its chunk or its document: the statement would skip it and
// take a row the shortcut did not rank, so the statement has to run.
DataResult<std::optional<std::vector<SourceChunk>>> read_ranked(Connection& connection,
                                                                 const std::filesystem::path& wiki_folder,
                                                                 const std::vector<std::int64_t>& ids) {
  auto statement = connection.prepare(
      "SELECT d.name, d.original_path, c.page, c.section, c.content, d.id\n"
      "  FROM chunks c JOIN documents d ON d.id=c.document_id WHERE c.id=?1");
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  std::vector<SourceChunk> found;
  for (std::size_t i = 0; i < ids.size() && found.size() < static_cast<std::size_t>(kMaxSearchResults); ++i) {
    statement->reset();
    statement->bind(1, ids[i]);
    auto row = statement->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) return std::optional<std::vector<SourceChunk>>{};
    auto chunk = read_chunk(*statement, wiki_folder);
    if (!chunk) return std::unexpected(chunk.error());
    found.push_back(std::move(*chunk));
  }
  return std::optional<std::vector<SourceChunk>>(std::move(found));
}

}  // namespace

DataResult<std::vector<SourceChunk>> run_search(Connection& connection, const std::filesystem::path& wiki_folder,
                                                std::string_view statement_text, std::string_view match_expression) {
  auto statement = connection.prepare(statement_text);
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  statement->bind(1, match_expression);
  std::vector<SourceChunk> found;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    auto chunk = read_chunk(*statement, wiki_folder);
    if (!chunk) return std::unexpected(chunk.error());
    found.push_back(std::move(*chunk));
  }
  return found;
}

DataResult<std::vector<SourceChunk>> search_index(const std::filesystem::path& wiki_folder,
                                                  std::string_view match_expression, RankingTrace* trace) {
  // FTS5 rejects an empty expression as a syntax error; an empty one simply finds nothing.
  if (match_expression.empty()) return std::vector<SourceChunk>{};
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  // One read transaction: the shortcut's queries, the rows it reads and, when it gives up,
  // the statement all see the same state of the index while an import writes.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(DataError::database(transaction.error()));
  RankingTrace local;
  if (!trace) trace = &local;
  if (const auto ids = ranked_chunk_ids(*connection, match_expression, trace)) {
    auto ranked = read_ranked(*connection, wiki_folder, *ids);
    if (!ranked) return std::unexpected(ranked.error());
    if (*ranked) return std::move(**ranked);
    trace->declined = "a ranked row without its chunk or document";
  }
  // The statement and the connection end with this scope, before the caller goes on.
  return run_search(*connection, wiki_folder, kSearchStatement, match_expression);
}

DataResult<std::vector<SourceChunk>> search_index_by_statement(const std::filesystem::path& wiki_folder,
                                                               std::string_view match_expression) {
  if (match_expression.empty()) return std::vector<SourceChunk>{};
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  return run_search(*connection, wiki_folder, kSearchStatement, match_expression);
}

std::optional<Ranking> ranking_from_name(std::string_view name) {
  if (name == "italian") return Ranking::italian;
  if (name == "classic") return Ranking::classic;
  return std::nullopt;
}

std::string_view ranking_name(Ranking ranking) { return ranking == Ranking::classic ? "classic" : "italian"; }

DataResult<std::vector<SourceChunk>> retrieve(const std::filesystem::path& wiki_folder, std::string_view search_text,
                                              Ranking ranking) {
  if (ranking == Ranking::classic) return search_index(wiki_folder, fts_query(search_text));
  return retrieve(wiki_folder, search_text, RankingRecipe{});
}

DataResult<std::vector<SourceChunk>> retrieve(const std::filesystem::path& wiki_folder, std::string_view search_text,
                                              const RankingRecipe&) {
  // Provisional: the stemmed index is not there yet.
  return search_index(wiki_folder, fts_query(search_text));
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (!text::is_valid_utf8(text)) return excerpt(text::lossy_utf8(text), limit);
  if (text::code_point_count(text) <= limit) return std::string(text);
  std::string out = text::trim(text::take_code_points(text, limit));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace corvia::database
