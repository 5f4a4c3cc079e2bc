#pragma once
// Finding the passages a question is answered from: the question and the recent questions
// of the conversation become an FTS5 expression of quoted prefix terms, and the wiki's
// index returns at most four chunks, best bm25 rank first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/chat_types.hpp"
#include "database/data_error.hpp"
#include "database/retrieval_fast.hpp"
#include "database/sqlite.hpp"

namespace corvia::database {

// One retrieved passage with everything the prompt and the citations need.
struct SourceChunk {
  std::optional<std::int64_t> page;
  std::string document_name;
  std::string document_path;
  std::string excerpt;  // citation_excerpt(content)
  std::optional<std::string> section;
  std::string wiki_path;  // the document's source note, computed whether or not the file exists
  std::string content;
  bool operator==(const SourceChunk&) const = default;
};

inline constexpr std::size_t kRecentTurnLimit = 3;
inline constexpr std::size_t kMaxSearchTerms = 12;
inline constexpr std::size_t kMinTermLength = 3;
inline constexpr int kMaxSearchResults = 4;
inline constexpr std::size_t kCitationExcerptLimit = 280;

// The statement of search_index: bm25 over the whole match, joined row by row.
inline constexpr std::string_view kSearchStatement =
    "SELECT d.name, d.original_path, c.page, c.section, c.content, d.id\n"
    "  FROM chunks_fts f JOIN chunks c ON c.id=f.rowid JOIN documents d ON d.id=c.document_id\n"
    "  WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT 4";

// Which ranking finds the passages. `italian` is the default: Italian words reduced to their
// stems, stop words dropped, titles and sections weighted above the text, at most two
// passages of one document among the four, and a word the index does not hold read as its
// closest indexed word. `classic` is the first ranking (prefix terms on the exact words,
// bm25 over the text alone), kept as the reference the new one is measured against and as
// the choice «Ricerca esatta (classica)».
enum class Ranking { italian, classic };

// "italian" / "classic"; nullopt for any other name.
[[nodiscard]] std::optional<Ranking> ranking_from_name(std::string_view name);
[[nodiscard]] std::string_view ranking_name(Ranking ranking);

// The ideas of the Italian ranking one by one, so that each can be measured alone and
// together (bench-quality). The default recipe is the `italian` ranking.
struct RankingRecipe {
  bool stems = true;          // search the stemmed index with whole stems, not prefixes of exact words
  bool stop_words = true;     // Italian stop words leave the question
  bool fields = true;         // the note's title and the passage's section weigh above its text (else alike)
  int per_document = 2;       // at most this many passages of one document among the four; 0: no cap
  bool typos = true;          // a word the index does not hold becomes its closest indexed word
  bool coordination = true;   // bm25 times the share of the question's words the passage holds
  bool operator==(const RankingRecipe&) const = default;
};

// The last three turns of the history that carry an answer, oldest first. Turns that
// only hold an error are skipped and not counted.
[[nodiscard]] std::vector<ChatTurn> recent_turns(const std::vector<ChatTurn>& history);

// The question as received, then each recent turn's question, joined by single spaces.
// The current question comes first so that its words win the limited term slots.
[[nodiscard]] std::string search_text(std::string_view question, const std::vector<ChatTurn>& recent);

// The FTS5 match expression of a search text: its words (runs of Unicode Alphabetic or
// Numeric characters) of at least 3 characters that are not question words, the first 12
// of them, each written as "word"* and joined by " OR ". Empty when no word survives.
// A word never holds a double quote, so the expression is always valid FTS5 syntax and
// operators typed by the user (AND, NEAR, column filters) are searched as plain words.
// Invalid UTF-8 sequences separate words like punctuation does.
[[nodiscard]] std::string fts_query(std::string_view search_text);

// Runs the search on the wiki's index database: at most 4 chunks, best first, exactly the
// rows and order of kSearchStatement. They are found through ranked_chunk_ids when it can
// prove its answer and every one of its rows still has its chunk and document; otherwise
// the statement itself runs. Both read one snapshot of the database. The connection is
// closed before returning. An empty expression finds nothing and does not touch the
// database. Any SQLite failure, a missing table included, is a Database error; no partial
// list is returned. `trace`, when given, says which way was taken (declined is empty
// for the shortcut).
[[nodiscard]] DataResult<std::vector<SourceChunk>> search_index(const std::filesystem::path& wiki_folder,
                                                                std::string_view match_expression,
                                                                RankingTrace* trace = nullptr);

// The same search through kSearchStatement only, as the reference for the shortcut.
[[nodiscard]] DataResult<std::vector<SourceChunk>> search_index_by_statement(const std::filesystem::path& wiki_folder,
                                                                             std::string_view match_expression);

// The search on an open connection with a given statement, which must select name,
// original path, page, section, content and document id in that order with the
// expression as ?1. search_index uses kSearchStatement; the benchmark compares forms.
[[nodiscard]] DataResult<std::vector<SourceChunk>> run_search(Connection& connection,
                                                              const std::filesystem::path& wiki_folder,
                                                              std::string_view statement,
                                                              std::string_view match_expression);

// Whether a search text has a word the ranking searches (false: the question is too short).
[[nodiscard]] bool has_search_words(std::string_view search_text, Ranking ranking);

// The statement a recipe ranks with, the reference its fast path must equal: bm25 over the
// stemmed index (title, section and text weighted) or over chunks_fts, ties in ascending
// chunk id, and with a per-document cap only the best rows of each document taken.
[[nodiscard]] std::string ranking_statement(const RankingRecipe& recipe);

// The recipe's match expression for a search text, on a connection to the wiki's index
// (typos are read against what the index holds): quoted words, joined by " OR ", which the
// stemmed index's tokenizer reduces to their stems; or, without stems, the classic prefix
// terms. Empty when no word survives.
[[nodiscard]] DataResult<std::string> ranking_expression(Connection& connection, std::string_view search_text,
                                                         const RankingRecipe& recipe);

// The passages for a search text (search_text's result) in the chosen ranking: at most four,
// best first. An empty list when no word of the text can be searched.
[[nodiscard]] DataResult<std::vector<SourceChunk>> retrieve(const std::filesystem::path& wiki_folder,
                                                            std::string_view search_text, Ranking ranking);
// The same for a recipe of the Italian ranking (the benchmark's variants). With stems, the
// passages are those of ranking_statement(recipe), found through ranked_chunk_ids on the
// stemmed index when it can prove them (`trace` says whether it did, and why not), else by
// the statement itself; without stems, by the statement.
[[nodiscard]] DataResult<std::vector<SourceChunk>> retrieve(const std::filesystem::path& wiki_folder,
                                                            std::string_view search_text, const RankingRecipe& recipe,
                                                            RankingTrace* trace = nullptr);

// The chunk ids a ranking on the stemmed index puts first. `chosen`: the rows of
// ranking_statement(recipe), which retrieve reads as its passages (at most four, the cap
// applied). `order`: the first `rows` chunk ids of the same statement without the cap (score,
// then ascending chunk id), fewer only when fewer rows match. Found through the shortcut when
// it can prove them, else by the statements; on the caller's connection, which should hold
// one read transaction. The expression may end with a prefix term ("word"*) beside the whole
// stems ranking_expression writes.
struct RankedIds {
  std::vector<std::int64_t> chosen;
  std::vector<std::int64_t> order;
};
[[nodiscard]] DataResult<RankedIds> rank_stemmed(Connection& connection, std::string_view expression,
                                                 const RankingRecipe& recipe, std::size_t rows,
                                                 RankingTrace* trace = nullptr);

// The text itself when it has at most `limit` characters (code points); otherwise its
// first `limit` characters, trimmed of white space at both ends, followed by "…".
// Invalid UTF-8 is read with U+FFFD in place of the bad sequences.
[[nodiscard]] std::string excerpt(std::string_view text, std::size_t limit);

// What a citation shows of a passage: the excerpt (kCitationExcerptLimit) of its readable text
// (text::readable_text: no glyphs of fonts without text, no dot leaders), so that passages
// stored before the chunker cleaned them show none either. A passage with nothing to clean
// gives excerpt(content, kCitationExcerptLimit) as before; one with nothing readable (only
// glyphs) gives the same rather than an empty quote.
[[nodiscard]] std::string citation_excerpt(std::string_view content);

}  // namespace corvia::database
