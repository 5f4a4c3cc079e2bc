#pragma once
// Searching a wiki's passages without a model, as the person types: the best passages of the
// Italian ranking, page by page, each with a snippet of its text and the words the ranking
// matched marked in it.
//
// The order. The query is ranked as a question: the same words (Italian stems, stop words
// dropped, a word the index lacks read as its closest indexed one) and the same score as
// retrieve. Its first four items are the passages retrieve gives for the query (the cap of
// two passages a document included); the rest follow in the order of the same score without
// the cap, ties in ascending chunk id, none of the four again. Paging is offset/limit over
// that one order.
//
// Search as you type. A query that ends inside a word (its last character a letter or a
// digit) is still being typed: its last word is searched as a prefix of the index's tokens
// (prefix_token: its stem, or a stop word as it is), beside the whole words before it, so
// «contratto di affi» finds «affitto». A word being typed is searched from its third letter
// on: one or two letters begin the words of most passages (on the benchmark's million
// passages «co» 94% of them, «di» 90%), so they tell no passage apart and reading them costs
// seconds; until then the query is its finished words alone. A query that ends in a space or punctuation is
// a finished question, and then its first four are exactly what ask_wiki gives the model.
//
// The snippet. The passage's readable text (as citation excerpts read it: no dot leaders,
// no glyphs of fonts without text), its runs of white space made single spaces, cut to at
// most kSnippetLimit code points around the part that holds the most of the query's terms,
// at word boundaries, with "…" where it was cut. `highlights` are [start, end) code-point
// offsets into the snippet, one per word the ranking matched: a word whose stem is one of the
// query's stems, or, for the word being typed, whose stem starts with its prefix token. Stop
// words are never marked: the index does not hold them, so nothing matched them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/data_error.hpp"
#include "database/retrieval_fast.hpp"
#include "util/json.hpp"

namespace corvia::database {

inline constexpr std::size_t kSnippetLimit = 240;
inline constexpr std::int64_t kMaxSearchPage = 100;
inline constexpr std::size_t kMinTypedPrefix = 3;  // code points of a word being typed before it is searched

struct PassageHit {
  std::int64_t document_id = 0;
  std::string document_name;
  std::string document_path;
  std::optional<std::int64_t> page;
  std::optional<std::string> section;
  std::int64_t chunk_id = 0;
  std::string snippet;
  std::vector<std::pair<std::size_t, std::size_t>> highlights;  // [start, end) in code points
  bool operator==(const PassageHit&) const = default;
};

struct PassagePage {
  std::vector<PassageHit> items;
  bool has_more = false;
};

// What the query searches: the whole stems of its finished words and, while a word is being
// typed, the token its prefix stands for.
struct SearchTerms {
  std::string expression;                   // empty: nothing to search
  std::vector<std::string> stems;           // of the whole words, as the index holds them
  std::optional<std::string> typed_prefix;  // prefix_token of the word being typed
};

// The terms of a query on a wiki's index (the typos are read against what it holds).
[[nodiscard]] DataResult<SearchTerms> search_terms(Connection& connection, std::string_view query);

// The snippet of a passage's text and the offsets of the words the terms matched in it.
struct Snippet {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> highlights;
};
[[nodiscard]] Snippet make_snippet(std::string_view content, const SearchTerms& terms,
                                   std::size_t limit = kSnippetLimit);

// Items [offset, offset + limit) of the query's order on the wiki in `wiki_folder`, and whether
// more follow. `limit` from 1 to kMaxSearchPage (the command refuses others). A query with
// no searchable word gives no items. One read transaction; the connection is closed before
// returning. Any SQLite failure is a Database error. `trace`, when given, says whether the
// shortcut ranked.
[[nodiscard]] DataResult<PassagePage> search_passages(const std::filesystem::path& wiki_folder, std::string_view query,
                                                      std::size_t offset, std::size_t limit,
                                                      RankingTrace* trace = nullptr);

// {"items": [...], "hasMore": bool}, the keys of each item in the order of PassageHit.
[[nodiscard]] Json to_json(const PassagePage& page);

}  // namespace corvia::database
