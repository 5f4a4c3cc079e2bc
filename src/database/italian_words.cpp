#include "database/italian_words.hpp"

#include "database/italian_score.hpp"

#include <libstemmer.h>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvia::database {
namespace {

// Snowball's Italian stop words (snowballstem.org, algorithms/italian/stop.txt), folded as
// the index folds them («perché» → «perche», «è» → «e»), then the words a question is
// asked with that carry nothing to look for: «cosa», «dimmi», «fammi», «quando», «fare», and the
// present forms of potere, dovere and volere («come posso», «devo», «vorrei»).
constexpr std::string_view kStopWords[] = {
    // articles, prepositions and their joined and elided forms
    "ad", "al", "allo", "ai", "agli", "all", "agl", "alla", "alle", "con", "col", "coi", "da", "dal", "dallo", "dai",
    "dagli", "dall", "dagl", "dalla", "dalle", "di", "del", "dello", "dei", "degli", "dell", "degl", "della", "delle",
    "in", "nel", "nello", "nei", "negli", "nell", "negl", "nella", "nelle", "su", "sul", "sullo", "sui", "sugli",
    "sull", "sugl", "sulla", "sulle", "per", "tra", "contro",
    // pronouns and possessives
    "io", "tu", "lui", "lei", "noi", "voi", "loro", "mio", "mia", "miei", "mie", "tuo", "tua", "tuoi", "tue", "suo",
    "sua", "suoi", "sue", "nostro", "nostra", "nostri", "nostre", "vostro", "vostra", "vostri", "vostre", "mi", "ti",
    "ci", "vi", "lo", "la", "li", "le", "gli", "ne", "il", "un", "uno", "una",
    // conjunctions, adverbs, relatives
    "ma", "ed", "se", "perche", "anche", "come", "dov", "dove", "che", "chi", "cui", "non", "piu", "quale", "quanto",
    "quanti", "quanta", "quante", "quello", "quelli", "quella", "quelle", "questo", "questi", "questa", "queste",
    "si", "tutto", "tutti", "a", "c", "e", "i", "l", "o",
    // avere
    "ho", "hai", "ha", "abbiamo", "avete", "hanno", "abbia", "abbiate", "abbiano", "avro", "avrai", "avra", "avremo",
    "avrete", "avranno", "avrei", "avresti", "avrebbe", "avremmo", "avreste", "avrebbero", "avevo", "avevi",
    "aveva", "avevamo", "avevate", "avevano", "ebbi", "avesti", "ebbe", "avemmo", "aveste", "ebbero", "avessi",
    "avesse", "avessimo", "avessero", "avendo", "avuto", "avuta", "avuti", "avute",
    // essere
    "sono", "sei", "siamo", "siete", "sia", "siate", "siano", "saro", "sarai", "sara", "saremo", "sarete",
    "saranno", "sarei", "saresti", "sarebbe", "saremmo", "sareste", "sarebbero", "ero", "eri", "era", "eravamo",
    "eravate", "erano", "fui", "fosti", "fu", "fummo", "foste", "furono", "fossi", "fosse", "fossimo", "fossero",
    "essendo",
    // fare
    "faccio", "fai", "facciamo", "fanno", "faccia", "facciate", "facciano", "faro", "farai", "fara", "faremo",
    "farete", "faranno", "farei", "faresti", "farebbe", "faremmo", "fareste", "farebbero", "facevo", "facevi",
    "faceva", "facevamo", "facevate", "facevano", "feci", "facesti", "fece", "facemmo", "faceste", "fecero",
    "facessi", "facesse", "facessimo", "facessero", "facendo",
    // stare
    "sto", "stai", "sta", "stiamo", "stanno", "stia", "stiate", "stiano", "staro", "starai", "stara", "staremo",
    "starete", "staranno", "starei", "staresti", "starebbe", "staremmo", "stareste", "starebbero", "stavo",
    "stavi", "stava", "stavamo", "stavate", "stavano", "stetti", "stesti", "stette", "stemmo", "steste",
    "stettero", "stessi", "stesse", "stessimo", "stessero", "stando",
    // how questions are asked
    "cosa", "dimmi", "fammi", "quando", "quali", "fa", "fare", "avere", "essere", "posso", "puoi", "puo", "possiamo", "potete", "possono", "potrei",
    "potrebbe", "devo", "devi", "deve", "dobbiamo", "dovete", "devono", "voglio", "vuoi", "vuole", "vorrei"};

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words(std::begin(kStopWords), std::end(kStopWords));
  return words;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* stemmer) const noexcept { sb_stemmer_delete(stemmer); }
};
using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

Stemmer new_stemmer() { return Stemmer(sb_stemmer_new("italian", "UTF_8")); }

bool stemmable(std::string_view folded) {
  // Snowball's rules are for letters; a number or a code («a4», «3d») stays as it is.
  for (unsigned char c : folded) {
    if (c >= '0' && c <= '9') return false;
  }
  return !folded.empty();
}

// A stem of `folded` from `stemmer`; the word itself when the stemmer could not be made.
std::string stem_with(sb_stemmer* stemmer, std::string_view folded) {
  if (!stemmer || !stemmable(folded)) return std::string(folded);
  const sb_symbol* out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(folded.data()), static_cast<int>(folded.size()));
  if (!out) return std::string(folded);  // out of memory inside the stemmer
  std::string stem(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  // Snowball turns «banche» and «banca» into «banc», but leaves the h of a short word's
  // plural: «righe» → «righ» beside «riga» → «rig», «laghi» → «lagh» beside «lago» → «lag».
  // A c or g before a final h is the spelling of the same sound, so the h goes.
  if (stem.size() > 2 && stem.back() == 'h' && (stem[stem.size() - 2] == 'c' || stem[stem.size() - 2] == 'g')) {
    stem.pop_back();
  }
  return stem;
}

// ---- the FTS5 tokenizer ---------------------------------------------------------------

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

// One instance per table and connection: unicode61's own instance under it, a stemmer of
// its own (a Snowball stemmer keeps state between calls), and the stems met so far, since
// the same few thousand words make most of any text.
// Looked up by the token's bytes as FTS5 hands them over, without a string made for each.
struct TokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct ItalianTokenizer {
  fts5_tokenizer base{};
  Fts5Tokenizer* base_instance = nullptr;
  Stemmer stemmer;
  std::unordered_map<std::string, std::string, TokenHash, std::equal_to<>> stems;
  ~ItalianTokenizer() {
    if (base_instance && base.xDelete) base.xDelete(base_instance);
  }
};

constexpr std::size_t kStemCacheLimit = 1 << 18;

int create_tokenizer(void* context, const char** /*arguments*/, int /*count*/, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(context);
  auto made = std::make_unique<ItalianTokenizer>();
  void* base_context = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &base_context, &made->base);
  if (rc != SQLITE_OK) return rc;
  const char* base_arguments[] = {"remove_diacritics", "2"};
  rc = made->base.xCreate(base_context, base_arguments, 2, &made->base_instance);
  if (rc != SQLITE_OK) return rc;
  made->stemmer = new_stemmer();
  if (!made->stemmer) return SQLITE_NOMEM;
  *out = reinterpret_cast<Fts5Tokenizer*>(made.release());
  return SQLITE_OK;
}

void delete_tokenizer(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<ItalianTokenizer*>(tokenizer); }

struct Forward {
  ItalianTokenizer* self;
  void* context;
  int (*token)(void*, int, const char*, int, int, int);
  bool prefix;  // a prefix query ("word"*): the word is still being typed
};

int forward_token(void* context, int flags, const char* token, int bytes, int start, int end) {
  auto* forward = static_cast<Forward*>(context);
  const std::string_view folded(token, static_cast<std::size_t>(bytes));
  if (forward->prefix && is_stop_word(folded)) {
    // See prefix_token: a stop word being typed may be the start of a word the index holds.
    return forward->token(forward->context, flags, token, bytes, start, end);
  }
  if (is_stop_word(folded)) return SQLITE_OK;
  auto& stems = forward->self->stems;
  auto found = stems.find(folded);
  if (found == stems.end()) {
    if (stems.size() >= kStemCacheLimit) stems.clear();
    found = stems.emplace(std::string(folded), stem_with(forward->self->stemmer.get(), folded)).first;
  }
  const std::string& stem = found->second;
  return forward->token(forward->context, flags, stem.data(), static_cast<int>(stem.size()), start, end);
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int bytes,
             int (*token)(void*, int, const char*, int, int, int)) {
  auto* self = reinterpret_cast<ItalianTokenizer*>(tokenizer);
  Forward forward{self, context, token, (flags & FTS5_TOKENIZE_PREFIX) != 0};
  return self->base.xTokenize(self->base_instance, &forward, flags, text, bytes, forward_token);
}

int register_automatically(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
  // A connection that cannot have it still opens; writing to a wiki's index then fails
  // with SQLite's own "no such tokenizer".
  (void)register_italian_tokenizer(db);
  return SQLITE_OK;
}

}  // namespace

std::string fold_word(std::string_view word) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  text.toLower(icu::Locale::getRoot());
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_SUCCESS(status)) {
      icu::UnicodeString kept;
      for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        i += U16_LENGTH(c);
      }
      text = kept;
    }
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_stop_word(std::string_view folded) { return stop_words().contains(folded); }

std::string prefix_token(std::string_view folded) {
  return is_stop_word(folded) ? std::string(folded) : italian_stem(folded);
}

std::string italian_stem(std::string_view folded) {
  thread_local Stemmer stemmer = new_stemmer();
  return stem_with(stemmer.get(), folded);
}

int register_italian_tokenizer(sqlite3* db) {
  static std::once_flag automatic;
  std::call_once(automatic, [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_automatically));
  });
  fts5_api* api = fts5_api_of(db);
  if (!api) return SQLITE_ERROR;
  void* found_context = nullptr;
  fts5_tokenizer found{};
  if (api->xFindTokenizer(api, kItalianTokenizer.data(), &found_context, &found) == SQLITE_OK) return SQLITE_OK;
  fts5_tokenizer methods{create_tokenizer, delete_tokenizer, tokenize};
  const int rc = api->xCreateTokenizer(api, kItalianTokenizer.data(), api, &methods, nullptr);
  return rc == SQLITE_OK ? register_rank_function(db) : rc;
}

}  // namespace corvia::database
