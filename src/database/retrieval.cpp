#include "database/retrieval.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "database/italian_score.hpp"
#include "database/italian_words.hpp"
#include "database/source_note.hpp"
#include "database/wiki_folder.hpp"
#include "util/readable_text.hpp"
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
  chunk.excerpt = citation_excerpt(chunk.content);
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

namespace {

// The Italian ranking's words of a search text: folded, without stop words, of at least two
// characters, each stem once, the first kMaxSearchTerms of them in the order written.
std::vector<std::string> italian_words(std::string_view text, bool drop_stop_words) {
  std::vector<std::string> words;
  std::vector<std::string> stems;
  for_each_word(text, [&](const Word& word) {
    std::string folded = fold_word(word.bytes);
    if (word.code_points < 2 || (drop_stop_words && is_stop_word(folded))) return true;
    std::string stem = italian_stem(folded);
    if (std::find(stems.begin(), stems.end(), stem) != stems.end()) return true;
    stems.push_back(std::move(stem));
    words.push_back(std::move(folded));
    return words.size() < kMaxSearchTerms;
  });
  return words;
}

std::string quoted_terms(const std::vector<std::string>& words, bool prefix) {
  std::string expression;
  for (const auto& word : words) {
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    expression += word;
    expression += prefix ? "\"*" : "\"";
  }
  return expression;
}

// The two lookups of the stemmed index that reading a typo needs, prepared once a question.
struct Vocabulary {
  Statement holds;  // ?1 a quoted word: a row if the index holds its stem
  Statement rows;   // ?1 a stem: the rows that hold it, as fts5vocab counts them

  static DataResult<Vocabulary> open(Connection& connection) {
    if (auto made = connection.exec(
            "CREATE VIRTUAL TABLE IF NOT EXISTS temp.corvia_stem_vocab USING fts5vocab(main, chunks_stem, row)");
        !made) {
      return std::unexpected(DataError::database(made.error()));
    }
    auto holds = connection.prepare("SELECT 1 FROM chunks_stem WHERE chunks_stem MATCH ?1 LIMIT 1");
    if (!holds) return std::unexpected(DataError::database(holds.error()));
    auto rows = connection.prepare("SELECT doc FROM temp.corvia_stem_vocab WHERE term=?1");
    if (!rows) return std::unexpected(DataError::database(rows.error()));
    return Vocabulary{std::move(*holds), std::move(*rows)};
  }

  // Whether the index holds a row with this word (as its tokenizer reduces it).
  DataResult<bool> indexed(std::string_view word) {
    holds.reset();
    holds.bind(1, "\"" + std::string(word) + "\"");
    auto row = holds.step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    return *row;
  }

  // The rows of one stem (0 when it holds none).
  DataResult<std::int64_t> stem_rows(std::string_view stem) {
    rows.reset();
    rows.bind(1, stem);
    auto row = rows.step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    return *row ? rows.column_int64(0) : 0;
  }
};

// A string one edit away from a word, and how likely that edit is as a typo: 0 for a double
// letter typed once («afitto» → «affitto», «gausiana» → «gaussiana», the commonest slip in
// Italian), 1 for two neighbours swapped, a letter changed or one left out, 2 for a letter
// typed too many.
struct Edit {
  std::string text;
  int likeliness;
};

// Every string one edit away from `word`, over the letters a folded Italian word is made of.
std::vector<Edit> one_edit_away(const std::string& word) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
  std::vector<Edit> out;
  for (std::size_t i = 0; i < word.size(); ++i) out.push_back({word.substr(0, i) + word.substr(i + 1), 2});
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    std::string swapped = word;
    std::swap(swapped[i], swapped[i + 1]);
    out.push_back({std::move(swapped), 1});
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    for (char c : letters) {
      if (c == word[i]) continue;
      std::string changed = word;
      changed[i] = c;
      out.push_back({std::move(changed), 1});
    }
  }
  for (std::size_t i = 0; i <= word.size(); ++i) {
    for (char c : letters) {
      const bool doubles = (i > 0 && word[i - 1] == c) || (i < word.size() && word[i] == c);
      out.push_back({word.substr(0, i) + c + word.substr(i), doubles ? 0 : 1});
    }
  }
  // One entry per string, with the likeliest edit that makes it.
  std::sort(out.begin(), out.end(), [](const Edit& a, const Edit& b) {
    return a.text != b.text ? a.text < b.text : a.likeliness < b.likeliness;
  });
  out.erase(std::unique(out.begin(), out.end(), [](const Edit& a, const Edit& b) { return a.text == b.text; }),
            out.end());
  return out;
}

constexpr std::size_t kMinTypoLength = 5;

// A word the index does not hold, read as an indexed stem one edit away from its own stem:
// of the likeliest edits that reach one (see Edit), the stem most rows hold (ties: the first
// in alphabetical order). Only stems that the tokenizer leaves as they are qualify, so that
// the stem written in the expression finds exactly itself. The word itself when it is short
// (one edit away from a short word is a different word more often than a typo), made of
// other characters than a-z, or when no stem is close.
DataResult<std::string> corrected(Vocabulary& vocabulary, const std::string& word) {
  auto held = vocabulary.indexed(word);
  if (!held) return std::unexpected(held.error());
  if (*held) return word;
  const std::string stem = italian_stem(word);
  if (text::code_point_count(stem) < kMinTypoLength ||
      !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return word;
  }
  std::string best = word;
  std::int64_t best_rows = 0;
  int best_likeliness = 3;
  for (const auto& [candidate, likeliness] : one_edit_away(stem)) {
    if (likeliness > best_likeliness) continue;
    if (is_stop_word(candidate) || italian_stem(candidate) != candidate) continue;
    auto rows = vocabulary.stem_rows(candidate);
    if (!rows) return std::unexpected(rows.error());
    if (*rows > 0 && (likeliness < best_likeliness || *rows > best_rows)) {
      best_rows = *rows;
      best = candidate;
      best_likeliness = likeliness;
    }
  }
  return best;
}

// The weights of the title, section and text columns of chunks_stem. Whole numbers, so that
// the shortcut's counts stay whole (bm25 adds a column's weight for each instance in it).
constexpr int kTitleWeight = 4;
constexpr int kSectionWeight = 2;

const IndexShape& stemmed_index(bool fields, bool coordination) {
  static const auto shape = [](std::vector<int> weights, bool coordinated) {
    return IndexShape{"chunks_stem",
                      "CREATE VIRTUAL TABLE chunks_stem USING fts5(title, section, content, content='', "
                      "tokenize='corvia_italian')",
                      kItalianTokenizer,
                      {},
                      false,
                      std::move(weights),
                      "SELECT d.name, c.section, c.content FROM chunks c JOIN documents d ON d.id=c.document_id "
                      "WHERE c.id=?1",
                      coordinated,
                      coordinated ? kItalianK1 : 1.2,
                      coordinated ? kItalianB : 0.75};
  };
  static const IndexShape shapes[2][2] = {{shape({1, 1, 1}, false), shape({1, 1, 1}, true)},
                                          {shape({kTitleWeight, kSectionWeight, 1}, false),
                                           shape({kTitleWeight, kSectionWeight, 1}, true)}};
  return shapes[fields ? 1 : 0][coordination ? 1 : 0];
}

// A chunk's document, through the same joins as the statements; nullopt when the chunk or
// its document is gone.
DataResult<std::optional<std::int64_t>> document_of(Statement& lookup, std::int64_t chunk) {
  lookup.reset();
  lookup.bind(1, chunk);
  auto row = lookup.step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(lookup.column_int64(0));
}

// The rows the statement of `recipe` returns, from the shortcut's order: at most
// `per_document` of each document, the first four. nullopt when the shortcut's rows may not
// hold them all (it ranked `wanted` rows for sure and the cap kept fewer than four), or a row
// lost its chunk or document (the statement's joins would drop it and rank another).
DataResult<std::optional<std::vector<std::int64_t>>> capped(Connection& connection, const std::vector<std::int64_t>& ids,
                                                              std::size_t wanted, int per_document) {
  using Found = std::optional<std::vector<std::int64_t>>;
  auto lookup = connection.prepare(
      "SELECT c.document_id FROM chunks c JOIN documents d ON d.id=c.document_id WHERE c.id=?1");
  if (!lookup) return std::unexpected(DataError::database(lookup.error()));
  std::vector<std::int64_t> kept;
  std::vector<std::pair<std::int64_t, int>> taken;  // document, passages kept of it
  for (const std::int64_t id : ids) {
    if (kept.size() == static_cast<std::size_t>(kMaxSearchResults)) break;
    auto document = document_of(*lookup, id);
    if (!document) return std::unexpected(document.error());
    if (!*document) return Found{};
    if (per_document > 0) {
      auto it = std::find_if(taken.begin(), taken.end(), [&](const auto& t) { return t.first == **document; });
      if (it == taken.end()) it = taken.insert(taken.end(), {**document, 0});
      if (it->second == per_document) continue;
      ++it->second;
    }
    kept.push_back(id);
  }
  // Fewer rows than asked for means every matching row was ranked.
  if (kept.size() < static_cast<std::size_t>(kMaxSearchResults) && ids.size() >= wanted) return Found{};
  return Found(std::move(kept));
}

// The shortcut's answer for a stemmed recipe: the rows the recipe's statement returns (its
// cap applied) and the first `rows` of the uncapped statement's order. It ranks enough rows
// for the cap to leave four: twice as many as a cap of two needs when the best documents
// fill it, more when the rows ranked did not suffice. nullopt when the statement must run.
DataResult<std::optional<RankedIds>> shortcut_stemmed(Connection& connection, std::string_view expression,
                                                      const RankingRecipe& recipe, std::size_t rows,
                                                      RankingTrace& trace) {
  using Found = std::optional<RankedIds>;
  const IndexShape& index = stemmed_index(recipe.fields, recipe.coordination);
  for (std::size_t wanted = 8; wanted <= 512; wanted *= 8) {
    const std::size_t asked =
        std::max(recipe.per_document > 0 ? wanted : static_cast<std::size_t>(kMaxSearchResults), rows);
    const auto ids = ranked_chunk_ids(connection, index, asked, expression, &trace);
    if (!ids) return Found{};
    auto chosen = capped(connection, *ids, asked, recipe.per_document);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) {
      trace.declined = "a ranked row without its chunk or document, or too few rows for the cap";
      if (recipe.per_document <= 0) return Found{};
      continue;
    }
    RankedIds found{std::move(**chosen), {}};
    if (rows > 0) {
      // The first `asked` ids are in the statement's order; the joins must keep each of them.
      auto lookup = connection.prepare(
          "SELECT c.document_id FROM chunks c JOIN documents d ON d.id=c.document_id WHERE c.id=?1");
      if (!lookup) return std::unexpected(DataError::database(lookup.error()));
      for (std::size_t i = 0; i < ids->size() && i < rows; ++i) {
        auto document = document_of(*lookup, (*ids)[i]);
        if (!document) return std::unexpected(document.error());
        if (!*document) {
          trace.declined = "a ranked row without its chunk or document";
          return Found{};
        }
        found.order.push_back((*ids)[i]);
      }
    }
    return Found(std::move(found));
  }
  return Found{};
}

// The chunk ids of one of ranking_statement's statements, at most `limit` of them.
DataResult<std::vector<std::int64_t>> chunk_ids_of(Connection& connection, std::string statement,
                                                   std::string_view expression, std::size_t limit) {
  // The statements select the passage's columns; here only its chunk id is needed, in the
  // same order, and as many rows as asked.
  constexpr std::string_view columns = "SELECT d.name, d.original_path, c.page, c.section, c.content, d.id\n";
  constexpr std::string_view last = "LIMIT 4";
  const auto at = statement.find(columns);
  if (at == std::string::npos || !statement.ends_with(last)) {
    return std::unexpected(DataError::database("ranking statement of an unknown shape"));
  }
  statement.replace(at, columns.size(), "SELECT c.id\n");
  statement.replace(statement.size() - last.size(), last.size(), "LIMIT ?2");
  auto query = connection.prepare(statement);
  if (!query) return std::unexpected(DataError::database(query.error()));
  query->bind(1, expression);
  query->bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    ids.push_back(query->column_int64(0));
  }
  return ids;
}

}  // namespace

std::string ranking_statement(const RankingRecipe& recipe) {
  std::string rank;
  std::string table;
  if (recipe.stems) {
    table = "chunks_stem";
    const std::string weights =
        recipe.fields ? std::to_string(kTitleWeight) + ", " + std::to_string(kSectionWeight) + ", 1" : "1, 1, 1";
    rank = std::string(recipe.coordination ? kRankFunction : "bm25") + "(chunks_stem, " + weights + ")";
  } else {
    table = "chunks_fts";
    rank = "bm25(chunks_fts)";
  }
  if (recipe.per_document <= 0) {
    return "SELECT d.name, d.original_path, c.page, c.section, c.content, d.id\n"
           "  FROM " + table + " f JOIN chunks c ON c.id=f.rowid JOIN documents d ON d.id=c.document_id\n"
           "  WHERE " + table + " MATCH ?1 ORDER BY " + rank + ", c.id LIMIT 4";
  }
  return "WITH ranked AS (SELECT f.rowid AS id, " + rank + " AS score FROM " + table + " f WHERE " + table +
         " MATCH ?1),\n"
         "  placed AS (SELECT r.id, r.score, c.document_id,\n"
         "    row_number() OVER (PARTITION BY c.document_id ORDER BY r.score, r.id) AS nth\n"
         "    FROM ranked r JOIN chunks c ON c.id=r.id)\n"
         "SELECT d.name, d.original_path, c.page, c.section, c.content, d.id\n"
         "  FROM placed p JOIN chunks c ON c.id=p.id JOIN documents d ON d.id=p.document_id\n"
         "  WHERE p.nth <= " + std::to_string(recipe.per_document) + " ORDER BY p.score, p.id LIMIT 4";
}

DataResult<std::string> ranking_expression(Connection& connection, std::string_view search_text,
                                           const RankingRecipe& recipe) {
  if (!recipe.stems) {
    // The classic prefix terms, with or without the stop words.
    if (!recipe.stop_words) return fts_query(search_text);
    std::vector<std::string> words;
    for_each_word(search_text, [&](const Word& word) {
      if (word.code_points < kMinTermLength || is_question_word(word.bytes) || is_stop_word(fold_word(word.bytes))) return true;
      words.emplace_back(word.bytes);
      return words.size() < kMaxSearchTerms;
    });
    return quoted_terms(words, true);
  }
  std::vector<std::string> words = italian_words(search_text, recipe.stop_words);
  if (recipe.typos && !words.empty()) {
    auto vocabulary = Vocabulary::open(connection);
    if (!vocabulary) return std::unexpected(vocabulary.error());
    for (auto& word : words) {
      auto fixed = corrected(*vocabulary, word);
      if (!fixed) return std::unexpected(fixed.error());
      word = std::move(*fixed);
    }
  }
  return quoted_terms(words, false);
}

bool has_search_words(std::string_view search_text, Ranking ranking) {
  if (ranking == Ranking::classic) return !fts_query(search_text).empty();
  return !italian_words(search_text, true).empty();
}

DataResult<std::vector<SourceChunk>> retrieve(const std::filesystem::path& wiki_folder, std::string_view search_text,
                                              Ranking ranking) {
  if (ranking == Ranking::classic) return search_index(wiki_folder, fts_query(search_text));
  return retrieve(wiki_folder, search_text, RankingRecipe{});
}

DataResult<std::vector<SourceChunk>> retrieve(const std::filesystem::path& wiki_folder, std::string_view search_text,
                                              const RankingRecipe& recipe, RankingTrace* trace) {
  RankingTrace local;
  if (!trace) trace = &local;
  *trace = RankingTrace{};
  trace->declined = "no stemmed index in this recipe";
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  if (recipe.stems) {
    // A wiki made before the stemmed index gains it here at the latest.
    auto version = query_int64(*connection, "PRAGMA user_version");
    if (!version) return std::unexpected(DataError::database(version.error()));
    if (*version < kWikiSchemaVersion) {
      if (auto made = initialize_wiki(*connection); !made) return std::unexpected(made.error());
    }
  }
  // One read transaction: the words looked up in the index and the ranking see one state.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(DataError::database(transaction.error()));
  auto expression = ranking_expression(*connection, search_text, recipe);
  if (!expression) return std::unexpected(expression.error());
  if (expression->empty()) return std::vector<SourceChunk>{};
  if (recipe.stems) {
    auto ranked = shortcut_stemmed(*connection, *expression, recipe, 0, *trace);
    if (!ranked) return std::unexpected(ranked.error());
    if (*ranked) {
      auto passages = read_ranked(*connection, wiki_folder, (*ranked)->chosen);
      if (!passages) return std::unexpected(passages.error());
      if (*passages) return std::move(**passages);
      trace->declined = "a ranked row without its chunk or document";
    }
  }
  return run_search(*connection, wiki_folder, ranking_statement(recipe), *expression);
}

DataResult<RankedIds> rank_stemmed(Connection& connection, std::string_view expression, const RankingRecipe& recipe,
                                   std::size_t rows, RankingTrace* trace) {
  RankingTrace local;
  if (!trace) trace = &local;
  *trace = RankingTrace{};
  if (!recipe.stems) {
    trace->declined = "no stemmed index in this recipe";
  } else {
    auto ranked = shortcut_stemmed(connection, expression, recipe, rows, *trace);
    if (!ranked) return std::unexpected(ranked.error());
    if (*ranked) return std::move(**ranked);
  }
  // The statements themselves: the recipe's, and the same without the cap for the order.
  RankedIds found;
  auto chosen = chunk_ids_of(connection, ranking_statement(recipe), expression, kMaxSearchResults);
  if (!chosen) return std::unexpected(chosen.error());
  found.chosen = std::move(*chosen);
  if (rows > 0) {
    RankingRecipe uncapped = recipe;
    uncapped.per_document = 0;
    auto order = chunk_ids_of(connection, ranking_statement(uncapped), expression, rows);
    if (!order) return std::unexpected(order.error());
    found.order = std::move(*order);
  }
  return found;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (!text::is_valid_utf8(text)) return excerpt(text::lossy_utf8(text), limit);
  if (text::code_point_count(text) <= limit) return std::string(text);
  std::string out = text::trim(text::take_code_points(text, limit));
  out += "\xE2\x80\xA6";
  return out;
}

std::string citation_excerpt(std::string_view content) {
  if (!text::is_valid_utf8(content)) return citation_excerpt(text::lossy_utf8(content));
  // A passage with nothing to clean shows exactly what excerpt always showed of it.
  const auto readable = text::readable_text_if_changed(content);
  if (!readable) return excerpt(content, kCitationExcerptLimit);
  const std::string trimmed = text::trim(*readable);
  return excerpt(trimmed.empty() ? content : std::string_view(trimmed), kCitationExcerptLimit);
}

}  // namespace corvia::database
