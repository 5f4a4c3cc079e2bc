#include "database/passage_search.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "database/italian_words.hpp"
#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "util/readable_text.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

// A word is what the question's words are made of (retrieval.cpp): Alphabetic or Numeric.
bool is_word_character(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

// The words of an expression as ranking_expression and search_terms write it: "w" or "w"*.
std::vector<std::pair<std::string, bool>> expression_words(std::string_view expression) {
  std::vector<std::pair<std::string, bool>> words;
  std::size_t i = 0;
  while (i < expression.size()) {
    const std::size_t open = expression.find('"', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = expression.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const bool prefix = close + 1 < expression.size() && expression[close + 1] == '*';
    words.emplace_back(std::string(expression.substr(open + 1, close - open - 1)), prefix);
    i = close + 1;
  }
  return words;
}

// The readable text of a passage on one line: what a citation shows of it, with every run of
// white space made one space.
std::u32string snippet_source(std::string_view content) {
  const std::string valid = text::is_valid_utf8(content) ? std::string(content) : text::lossy_utf8(content);
  std::string readable = valid;
  if (auto cleaned = text::readable_text_if_changed(valid)) {
    std::string trimmed = text::trim(*cleaned);
    if (!trimmed.empty()) readable = std::move(trimmed);
  }
  std::u32string out;
  bool space = false;
  for (const char32_t c : text::to_code_points(readable)) {
    if (text::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += U' ';
    space = false;
    out += c;
  }
  return out;
}

struct SnippetWord {
  std::size_t start;
  std::size_t end;
  std::string key;  // the stem it matched, or "*" for the word being typed; empty: no match
};

std::vector<SnippetWord> matched_words(std::u32string_view text, const SearchTerms& terms) {
  std::vector<SnippetWord> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_character(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_word_character(text[i])) ++i;
    const std::string folded = fold_word(text::from_code_points(text.substr(start, i - start)));
    // The index leaves stop words out, so the ranking matched none of them.
    if (is_stop_word(folded)) continue;
    const std::string stem = italian_stem(folded);
    if (std::find(terms.stems.begin(), terms.stems.end(), stem) != terms.stems.end()) {
      words.push_back({start, i, stem});
    } else if (terms.typed_prefix && stem.starts_with(*terms.typed_prefix)) {
      words.push_back({start, i, "*"});
    }
  }
  return words;
}

}  // namespace

DataResult<SearchTerms> search_terms(Connection& connection, std::string_view query) {
  // The word being typed: the run of word characters the query ends with.
  const std::u32string points = text::to_code_points(text::is_valid_utf8(query) ? std::string(query)
                                                                                : text::lossy_utf8(query));
  std::size_t typed_start = points.size();
  while (typed_start > 0 && is_word_character(points[typed_start - 1])) --typed_start;
  const std::string finished = text::from_code_points(std::u32string_view(points).substr(0, typed_start));
  const std::u32string_view typed = std::u32string_view(points).substr(typed_start);

  SearchTerms terms;
  // The finished words, exactly as a question's (retrieve's words and typos).
  auto expression = ranking_expression(connection, typed.empty() ? std::string(query) : finished, RankingRecipe{});
  if (!expression) return std::unexpected(expression.error());
  terms.expression = std::move(*expression);
  const auto words = expression_words(terms.expression);
  for (const auto& [word, prefix] : words) terms.stems.push_back(italian_stem(word));
  if (typed.size() >= kMinTypedPrefix && words.size() < kMaxSearchTerms) {
    const std::string folded = fold_word(text::from_code_points(typed));
    terms.typed_prefix = prefix_token(folded);
    if (!terms.expression.empty()) terms.expression += " OR ";
    terms.expression += "\"" + folded + "\"*";
  }
  return terms;
}

Snippet make_snippet(std::string_view content, const SearchTerms& terms, std::size_t limit) {
  static constexpr std::u32string_view kEllipsis = U"\u2026";
  const std::u32string text = snippet_source(content);
  const std::vector<SnippetWord> words = matched_words(text, terms);
  std::size_t from = 0;
  std::size_t to = text.size();
  if (text.size() > limit) {
    // Room for an ellipsis at both ends.
    const std::size_t width = limit > 2 ? limit - 2 : limit;
    // The run of matched words that fits the width with the most distinct terms, then the
    // most matches; the first such run.
    std::size_t best_first = 0, best_last = 0, best_terms = 0, best_count = 0;
    for (std::size_t first = 0; first < words.size(); ++first) {
      std::set<std::string_view> keys;
      std::size_t last = first;
      for (std::size_t k = first; k < words.size() && words[k].end - words[first].start <= width; ++k) {
        keys.insert(words[k].key);
        last = k;
      }
      const std::size_t count = last - first + 1;
      if (keys.size() > best_terms || (keys.size() == best_terms && count > best_count)) {
        best_first = first;
        best_last = last;
        best_terms = keys.size();
        best_count = count;
      }
    }
    if (best_count > 0) {
      // Half of the room left goes before the first match, for its context.
      const std::size_t span_start = words[best_first].start;
      const std::size_t span = words[best_last].end - span_start;
      const std::size_t lead = span < width ? (width - span) / 2 : 0;
      from = span_start > lead ? span_start - lead : 0;
    }
    // Cut at word boundaries: the window starts at a word's start and ends after a word's end.
    if (from > 0 && is_word_character(text[from]) && is_word_character(text[from - 1])) {
      const std::size_t inside = from;
      while (from < text.size() && is_word_character(text[from])) ++from;
      if (best_count > 0 && from > words[best_first].start) from = inside;  // a word longer than the room
    }
    while (from < text.size() && (text[from] == U' ')) ++from;
    to = std::min(text.size(), from + width);
    if (to < text.size() && is_word_character(text[to]) && is_word_character(text[to - 1])) {
      std::size_t back = to;
      while (back > from && is_word_character(text[back - 1])) --back;
      if (back > from) to = back;
    }
    while (to > from && text[to - 1] == U' ') --to;
  }
  Snippet out;
  std::u32string cut;
  if (from > 0) cut += kEllipsis;
  const std::size_t shift = cut.size();
  cut += std::u32string_view(text).substr(from, to - from);
  if (to < text.size()) cut += kEllipsis;
  for (const auto& word : words) {
    if (word.start >= from && word.end <= to) out.highlights.emplace_back(word.start - from + shift, word.end - from + shift);
  }
  out.text = text::from_code_points(cut);
  return out;
}

DataResult<PassagePage> search_passages(const std::filesystem::path& wiki_folder, std::string_view query,
                                        std::size_t offset, std::size_t limit, RankingTrace* trace) {
  RankingTrace local;
  if (!trace) trace = &local;
  *trace = RankingTrace{};
  PassagePage page;
  if (limit == 0) return page;
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  // A wiki made before the stemmed index gains it here at the latest, as for a question.
  auto version = query_int64(*connection, "PRAGMA user_version");
  if (!version) return std::unexpected(DataError::database(version.error()));
  if (*version < kWikiSchemaVersion) {
    if (auto made = initialize_wiki(*connection); !made) return std::unexpected(made.error());
  }
  // One read transaction: the words looked up, the ranking and the passages read see one state.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(DataError::database(transaction.error()));
  auto terms = search_terms(*connection, query);
  if (!terms) return std::unexpected(terms.error());
  if (terms->expression.empty()) return page;

  // The items up to the page's end and one more, which says whether more follow.
  const std::size_t wanted = offset + limit + 1;
  auto ranked = rank_stemmed(*connection, terms->expression, RankingRecipe{}, wanted, trace);
  if (!ranked) return std::unexpected(ranked.error());
  std::vector<std::int64_t> ids = ranked->chosen;
  for (const std::int64_t id : ranked->order) {
    if (ids.size() >= wanted) break;
    if (std::find(ranked->chosen.begin(), ranked->chosen.end(), id) == ranked->chosen.end()) ids.push_back(id);
  }
  page.has_more = ids.size() > offset + limit;
  if (offset >= ids.size()) return page;

  auto read = connection->prepare(
      "SELECT c.document_id, d.name, d.original_path, c.page, c.section, c.content\n"
      "  FROM chunks c JOIN documents d ON d.id=c.document_id WHERE c.id=?1");
  if (!read) return std::unexpected(DataError::database(read.error()));
  for (std::size_t i = offset; i < ids.size() && i < offset + limit; ++i) {
    read->reset();
    read->bind(1, ids[i]);
    auto row = read->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) return std::unexpected(DataError::database("passage " + std::to_string(ids[i]) + " not found"));
    PassageHit hit;
    hit.chunk_id = ids[i];
    hit.document_id = read->column_int64(0);
    hit.document_name = text::lossy_utf8(read->column_text(1));
    hit.document_path = text::lossy_utf8(read->column_text(2));
    hit.page = read->column_optional_int64(3);
    if (!read->column_is_null(4)) hit.section = text::lossy_utf8(read->column_text(4));
    Snippet snippet = make_snippet(read->column_text(5), *terms);
    hit.snippet = std::move(snippet.text);
    hit.highlights = std::move(snippet.highlights);
    page.items.push_back(std::move(hit));
  }
  return page;
}

Json to_json(const PassagePage& page) {
  Json items = Json::array();
  for (const auto& hit : page.items) {
    Json highlights = Json::array();
    for (const auto& [start, end] : hit.highlights) highlights.push_back(Json::array({start, end}));
    items.push_back(Json{{"documentId", hit.document_id},
                         {"documentName", hit.document_name},
                         {"documentPath", hit.document_path},
                         {"page", hit.page ? Json(*hit.page) : Json(nullptr)},
                         {"section", hit.section ? Json(*hit.section) : Json(nullptr)},
                         {"chunkId", hit.chunk_id},
                         {"snippet", hit.snippet},
                         {"highlights", std::move(highlights)}});
  }
  return Json{{"items", std::move(items)}, {"hasMore", page.has_more}};
}

}  // namespace corvia::database
