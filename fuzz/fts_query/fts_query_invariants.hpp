#pragma once
// Properties of the FTS5 match expression built from any search text, whatever the bytes:
// shared by the libFuzzer target and by the test that replays its corpus. Each check returns
// a description of the first broken property, or nothing when all hold.

#include <unicode/uchar.h>

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "util/text.hpp"

namespace corvia::fuzz {

// The shape of an expression, read as text: terms "word"* joined by " OR ", at most
// kMaxSearchTerms of them, each word at least kMinTermLength letters or digits and never a
// quote, taken from the search text in its order. The words found, or the broken rule.
inline std::expected<std::vector<std::string_view>, std::string> expression_words(std::string_view expression,
                                                                                 std::string_view search_text) {
  std::vector<std::string_view> words;
  if (expression.empty()) return words;
  if (!text::is_valid_utf8(expression)) return std::unexpected(std::string("expression is not valid UTF-8"));
  constexpr std::string_view separator = " OR ";
  std::size_t searched_from = 0;
  std::string_view rest = expression;
  for (;;) {
    const std::size_t end = rest.find(separator);
    const std::string_view term = rest.substr(0, end);
    if (term.size() < 3 || !term.starts_with('"') || !term.ends_with("\"*")) {
      return std::unexpected("term not of the form \"word\"*: " + std::string(term));
    }
    const std::string_view word = term.substr(1, term.size() - 3);
    if (word.find('"') != std::string_view::npos) return std::unexpected("quote inside a term: " + std::string(term));
    const std::u32string code_points = text::to_code_points(word);
    if (code_points.size() < database::kMinTermLength) return std::unexpected("term too short: " + std::string(term));
    for (const char32_t c : code_points) {
      const auto u = static_cast<UChar32>(c);
      if (!u_hasBinaryProperty(u, UCHAR_ALPHABETIC) && (U_GET_GC_MASK(u) & U_GC_N_MASK) == 0) {
        return std::unexpected("term holds a character that is neither letter nor digit: " + std::string(term));
      }
    }
    const std::size_t at = search_text.find(word, searched_from);
    if (at == std::string_view::npos) return std::unexpected("term not taken from the text in order: " + std::string(term));
    searched_from = at + word.size();
    words.push_back(word);
    if (words.size() > database::kMaxSearchTerms) return std::unexpected(std::string("more than 12 terms"));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + separator.size());
  }
  return words;
}

// One in-memory FTS5 table with the wiki's tokenizer, made once; every expression must be
// accepted by its MATCH.
class FtsTable {
 public:
  static FtsTable& shared() {
    static FtsTable table;
    return table;
  }

  // The SQLite error of running the expression, or nothing when it ran.
  std::optional<std::string> match_error(std::string_view expression) {
    statement_->reset();
    statement_->bind(1, expression);
    auto row = statement_->step();
    if (!row) return row.error().message;
    if (!*row) return std::string("count(*) gave no row");
    return std::nullopt;
  }

 private:
  FtsTable() {
    auto opened = database::Connection::open(":memory:");
    if (!opened) throw std::runtime_error("in-memory database: " + opened.error().message);
    connection_.emplace(std::move(*opened));
    // A few rows so that the expression is evaluated against real document lists.
    auto made = connection_->exec(
        "CREATE VIRTUAL TABLE t USING fts5(content, tokenize='unicode61 remove_diacritics 2');"
        "INSERT INTO t VALUES ('Quali sono le scadenze del contratto di affitto?'),"
        " ('Città e cittadino: il TFR NEAR AND OR NOT 2024 ÉCOLE perché'), ('日本語のテキスト Ελληνικά кириллица');");
    if (!made) throw std::runtime_error("FTS5 table: " + made.error().message);
    auto prepared = connection_->prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
    if (!prepared) throw std::runtime_error("FTS5 statement: " + prepared.error().message);
    statement_.emplace(std::move(*prepared));
  }

  std::optional<database::Connection> connection_;
  std::optional<database::Statement> statement_;
};

inline std::optional<std::string> check_fts_query_invariants(std::string_view search_text) {
  const std::string expression = database::fts_query(search_text);
  const auto words = expression_words(expression, search_text);
  if (!words) return words.error();
  if (expression.empty()) return std::nullopt;
  // The words kept are kept again: built from its own expression, the expression is unchanged.
  if (const std::string again = database::fts_query(expression); again != expression) {
    return "expression changes when built from itself: " + again;
  }
  if (auto error = FtsTable::shared().match_error(expression)) return "FTS5 refuses the expression: " + *error;
  return std::nullopt;
}

}  // namespace corvia::fuzz
