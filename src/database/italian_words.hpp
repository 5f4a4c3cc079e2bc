#pragma once
// Italian words as the stemmed index sees them: folded (lower case, no diacritics), stop
// words dropped, the rest reduced to their Snowball stem («ritaglio», «ritagliato» and
// «ritagliare» all become «ritagl»). The same rules serve the index (the FTS5 tokenizer
// `corvia_italian`, registered on every connection this program opens) and the questions,
// so that a word of a question meets every inflection of itself in the passages.
//
// The rules are part of every wiki's stemmed index: FTS5 takes a row out of a contentless
// index by cutting its text again, so an index cut by other rules would keep stray entries.
// Changing them (the list, the stemmer, the folding) means raising kWikiSchemaVersion and
// indexing the passages again.

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace corvia::database {

// The FTS5 tokenizer's name: unicode61 with remove_diacritics 2 cutting and folding the
// text, then stop words dropped and stems kept.
inline constexpr std::string_view kItalianTokenizer = "corvia_italian";

// Lower case without diacritics, as unicode61 remove_diacritics 2 folds a token (for the
// letters of Italian and its neighbours; a word of other scripts is only lower-cased).
[[nodiscard]] std::string fold_word(std::string_view word);

// True for a folded word on Snowball's Italian stop-word list (articles, prepositions and
// their elided and joined forms «dell», «all», «nell», pronouns, conjunctions, the forms
// of essere, avere, fare and stare) and for the question words («cosa», «quando», «dimmi»).
[[nodiscard]] bool is_stop_word(std::string_view folded);

// The Snowball Italian stem of a folded word. Digits and words of other scripts come back
// as they are.
[[nodiscard]] std::string italian_stem(std::string_view folded);

// The token a word still being typed is looked for by, as the start of the index's tokens
// (a prefix query, "word"*): its stem, so that a finished word («contratto») still meets
// every form of itself, or, for a stop word («per», «con»), the folded word itself, which the
// index never holds but which begins words it does («persona», «contratto»). The tokenizer
// cuts the text of a prefix query this way, and nothing else: documents and whole-word
// queries are cut as before, so the index is unchanged.
[[nodiscard]] std::string prefix_token(std::string_view folded);

// Registers `corvia_italian` and the ranking function corvia_rank (italian_score.hpp) on a
// connection; SQLITE_OK or the error code. Connection::open calls it, and it is installed as
// an automatic extension too, so that every connection of the process can write to a wiki's
// index.
int register_italian_tokenizer(sqlite3* db);

}  // namespace corvia::database
