/*
 * Builds the JSON that the preview shows for a passage, a citation, a PDF page, a document's note
 * or the wiki's index, reading each wiki's SQLite index and its files. Each entry point first
 * locates the wiki, then looks up documents and chunks (passages) with small queries, and hands a
 * passage to describe, which picks a PDF view or a text view made of note blocks. note_blocks
 * splits Markdown into blocks and keeps the ones a byte range covers, plus context. match_excerpt
 * and passage_elsewhere map a citation's excerpt back to a passage. Errors travel as Italian
 * strings, and the not-found texts are compared by value.
 */
#include "preview/preview.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "database/data_error.hpp"
#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "preview/page_words.hpp"
#include "preview/pdf_page.hpp"
#include "preview/png.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::preview {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::DataError;

// preview_citation compares errors against this string to tell a missing document from a database
// failure, so find_document must return this same object's text.
const std::string kDocumentNotFound = "documento non trovato nella wiki";

// A path's kind as the import names it: the extension in lower case ("" when none).
std::string documents_kind(std::string_view path) {
  // Only '/' separates directories here: "a/b/Report.PDF" gives "pdf".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // No kind for a name without a dot, a name whose only dot leads (".bashrc"), or one ending in a
  // dot ("notes.").
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string kind(name.substr(dot + 1));
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind;
}
const std::string kPassageNotFound = "passaggio non trovato nella wiki";

// One row of documents. path is the original_path column, where the source file was recorded; hash
// and kind are read as stored.
struct Document {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::string hash;
  std::string kind;
};

// One row of chunks. page is empty when the column is NULL.
struct Passage {
  std::int64_t id = 0;
  std::int64_t document_id = 0;
  std::optional<std::int64_t> page;
  std::string content;
};

// The wiki's folder and an open connection to its index, kept together because describe needs
// both.
struct Wiki {
  fs::path root;
  Connection connection;
};

std::expected<Wiki, std::string> open_wiki(const fs::path& registry, std::int64_t wiki_id) {
  auto root = database::wiki_root(registry, wiki_id);
  if (!root) return std::unexpected(root.error().message());
  const fs::path index = *root / database::kIndexDatabaseName;
  // Opening would make an empty index where none is: a wiki without one has no documents.
  if (!files::is_regular_file(index)) return std::unexpected(kDocumentNotFound);
  auto connection = Connection::open(index);
  // Errors from the database layer are turned into their message text, like every failure in this
  // file.
  if (!connection) return std::unexpected(DataError::database(connection.error()).message());
  return Wiki{*root, std::move(*connection)};
}

template <typename T>
std::string sql_error(const database::SqlResult<T>& r) {
  return DataError::database(r.error()).message();
}

// where is appended to the query text and bind fills its parameters. Only the first row SQLite
// returns is used. The result is an SQL error message, kDocumentNotFound when there is no row, or
// the document.
std::expected<Document, std::string> find_document(Connection& db, std::string_view where, auto bind) {
  auto statement =
      db.prepare(std::string("SELECT id, name, original_path, hash, kind FROM documents WHERE ") + std::string(where));
  if (!statement) return std::unexpected(sql_error(statement));
  bind(*statement);
  auto row = statement->step();
  if (!row) return std::unexpected(sql_error(row));
  // A step that succeeds with no row means no document matches.
  if (!*row) return std::unexpected(kDocumentNotFound);
  return Document{statement->column_int64(0), statement->column_text(1), statement->column_text(2),
                  statement->column_text(3), statement->column_text(4)};
}

std::expected<Document, std::string> document_by_id(Connection& db, std::int64_t id) {
  return find_document(db, "id=?1", [id](database::Statement& s) { s.bind(1, id); });
}

std::expected<Passage, std::string> passage_by_id(Connection& db, std::int64_t id) {
  auto statement = db.prepare("SELECT id, document_id, page, content FROM chunks WHERE id=?1");
  if (!statement) return std::unexpected(sql_error(statement));
  statement->bind(1, id);
  auto row = statement->step();
  if (!row) return std::unexpected(sql_error(row));
  // A chunk id that no row has gives kPassageNotFound, compared by value nowhere else.
  if (!*row) return std::unexpected(kPassageNotFound);
  return Passage{statement->column_int64(0), statement->column_int64(1), statement->column_optional_int64(2),
                 statement->column_text(3)};
}

std::expected<std::vector<Candidate>, std::string> passages_of(Connection& db, std::int64_t document_id,
                                                               std::optional<std::int64_t> page) {
  // ORDER BY id puts the passages in id order. passage_blocks relies on this order to walk the
  // note, and preview_citation takes front() as the first passage.
  auto statement = db.prepare(page ? "SELECT id, content FROM chunks WHERE document_id=?1 AND page=?2 ORDER BY id"
                                   : "SELECT id, content FROM chunks WHERE document_id=?1 ORDER BY id");
  if (!statement) return std::unexpected(sql_error(statement));
  statement->bind(1, document_id);
  if (page) statement->bind(2, *page);
  std::vector<Candidate> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(sql_error(row));
    if (!*row) break;
    out.push_back({statement->column_int64(0), statement->column_text(1)});
  }
  return out;
}

// A text file read whole when it is at most kMaxNoteBytes; invalid UTF-8 shown replaced.
// `what` names the file ("la nota", "a"), `ending` agrees with it ("a").
std::expected<std::string, std::string> read_bounded(const fs::path& path, std::string_view what,
                                                     std::string_view ending) {
  std::error_code ec;
  // file_size with an error code does not throw; any failure, including a missing file, is
  // reported as not found.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(std::string(what) + " non si trova nella cartella della wiki");
  // The size is checked before reading, so an oversized file is never loaded.
  if (size > kMaxNoteBytes) {
    // what and ending fill one Italian sentence, e.g. "la nota" with "a", or "l'indice della wiki"
    // with "o".
    return std::unexpected(std::string(what) + " \xC3\xA8 troppo grande per essere mostrat" + std::string(ending) +
                           " (pi\xC3\xB9 di 8 MB)");
  }
  auto bytes = files::read_whole(path);
  if (!bytes) return std::unexpected(std::string(what) + " non si può leggere: " + bytes.error().message());
  if (!text::is_valid_utf8(*bytes)) return text::lossy_utf8(*bytes);
  return std::move(*bytes);
}

// In passage_blocks, a workbook shows 10 context blocks around the passage instead of 3.
bool is_workbook(std::string_view kind) {
  return kind == "xls" || kind == "xlsx" || kind == "xlsm" || kind == "xlsb" || kind == "ods";
}

// Each block becomes an object with text, kind and passage; passage is true for the blocks the
// passage overlaps.
Json blocks_json(const std::vector<NoteBlock>& blocks) {
  Json out = Json::array();
  for (const auto& block : blocks) {
    out.push_back(Json{{"text", block.text}, {"kind", block.kind}, {"passage", block.passage}});
  }
  return out;
}

// The passage in its note: the note holds the document's passages in order, each followed by
// an empty line, so walking them finds this one's bytes even when a shorter passage's text
// also occurs earlier. Without the note (or when the note no longer holds the passage) the
// passage's own text stands alone.
std::pair<std::vector<NoteBlock>, bool> passage_blocks(Connection& db, const fs::path& root,
                                                       const Document& document, const Passage& passage) {
  const std::size_t context = is_workbook(document.kind) ? 10 : 3;
  // An unreadable or oversized note is not an error here: the code falls through to the passage
  // standing alone.
  auto note = read_bounded(database::source_note_path(root, document.id), "la nota", "a");
  if (note) {
    auto all = passages_of(db, document.id, std::nullopt);
    if (all) {
      std::size_t position = 0;
      for (const auto& candidate : *all) {
        // Searching from position, just past the previous passage's bytes, keeps a short passage
        // from matching an earlier occurrence. If passages 1 and 2 both read "Totale", passage 2
        // is found at its own later bytes, not at byte 0.
        const auto at = note->find(candidate.content, position);
        // A passage the note no longer holds ends the walk, and the passage is then shown on its
        // own below.
        if (at == std::string::npos) break;
        if (candidate.id == passage.id) {
          return {note_blocks(*note, at, at + candidate.content.size(), context), true};
        }
        position = at + candidate.content.size();
      }
    }
  }
  std::string alone;
  // The page heading makes note_blocks show a "page" block before the text; start skips it, so
  // only the text is marked as the passage.
  if (passage.page) alone = "## Pagina " + std::to_string(*passage.page) + "\n\n";
  const std::size_t start = alone.size();
  alone += passage.content;
  // false tells describe that the blocks did not come from the note.
  return {note_blocks(alone, start, alone.size(), context), false};
}

std::string file_missing_message(const Document& document) {
  return "Il file non si trova pi\xC3\xB9 in \xC2\xAB" + document.path +
         "\xC2\xBB: ecco il passaggio nella nota della wiki.";
}

// A PDF that is present and that poppler can open gets the pdf view with its page count. Anything
// else gets text blocks, with a message when the file is missing, the PDF cannot be opened, or the
// note no longer holds the passage.
std::expected<Json, std::string> describe(Wiki& wiki, const Passage& passage) {
  auto document = document_by_id(wiki.connection, passage.document_id);
  if (!document) return std::unexpected(document.error());
  // Checked for every kind: a missing file of any kind is reported in the JSON's missing field.
  const bool missing = !files::is_regular_file(document->path);
  std::optional<int> page_count;
  std::optional<std::string> message;
  bool pdf_view = false;
  if (document->kind == "pdf") {
    if (missing) {
      message = file_missing_message(*document);
    } else if (auto count = pdf_page_count(document->path)) {
      page_count = *count;
      pdf_view = true;
    } else {
      message = "Il PDF non si pu\xC3\xB2 mostrare (" + count.error() + "): ecco il passaggio nella nota della wiki.";
    }
  } else if (missing) {
    message = file_missing_message(*document);
  }
  std::vector<NoteBlock> blocks;
  if (!pdf_view) {
    bool in_note = false;
    std::tie(blocks, in_note) = passage_blocks(wiki.connection, wiki.root, *document, passage);
    // A message about the file is kept; the note message is only set when there is no other.
    if (!in_note && !message) {
      message = std::string("La nota della wiki non contiene pi\xC3\xB9 questo passaggio: ecco il testo indicizzato.");
    }
  }
  // A PDF passage without a page (cut before pages were numbered) opens on the first page.
  std::optional<std::int64_t> page = passage.page;
  if (pdf_view && !page) page = 1;
  // The keys match the ones removed_citation writes, so the window reads both alike. Null stands
  // for an absent page, page count or message.
  Json out = Json::object();
  out["documentId"] = document->id;
  out["documentName"] = document->name;
  out["documentPath"] = document->path;
  out["kind"] = document->kind;
  out["page"] = page ? Json(*page) : Json(nullptr);
  out["pageCount"] = page_count ? Json(*page_count) : Json(nullptr);
  out["view"] = pdf_view ? "pdf" : "text";
  out["missing"] = missing;
  out["message"] = message ? Json(*message) : Json(nullptr);
  out["blocks"] = blocks_json(blocks);
  out["chunkId"] = passage.id;
  return out;
}

// Heading level and text of a Markdown heading line ("## Titolo" → 2, "Titolo"); 0 for other
// lines.
std::pair<int, std::string_view> heading(std::string_view line) {
  // Counts the leading hashes, at most six. "### Nota ##" gives level 3 and "Nota".
  int level = 0;
  while (level < static_cast<int>(line.size()) && line[level] == '#') ++level;
  if (level == 0 || level > 6) return {0, {}};
  // The hashes must be followed by a space or a tab, or end the line: "#tag" is not a heading, but
  // "##" alone is a level-2 heading with empty text.
  if (static_cast<std::size_t>(level) < line.size() && line[level] != ' ' && line[level] != '\t') return {0, {}};
  std::string_view rest = line.substr(static_cast<std::size_t>(level));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '#')) rest.remove_suffix(1);
  return {level, rest};
}

// Only a level-2 heading of "Pagina " followed by digits alone: "Pagina 12" qualifies, while
// "Pagina 12a" and a bare "Pagina " do not.
bool is_page_heading(int level, std::string_view text) {
  constexpr std::string_view kPage = "Pagina ";
  if (level != 2 || !text.starts_with(kPage) || text.size() == kPage.size()) return false;
  return std::all_of(text.begin() + kPage.size(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line containing " | " or any tab is a table row, even inside a run of prose.
bool is_table_row(std::string_view line) {
  return line.find(" | ") != std::string_view::npos || line.find('\t') != std::string_view::npos;
}

// An empty line is blank as well, since all_of is true for an empty range.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

// Splits the note into blocks, each remembering the byte range of its source lines. Every block
// whose range overlaps [start, end) is marked, and the marked blocks come back with up to context
// blocks on each side.
std::vector<NoteBlock> note_blocks(std::string_view note, std::size_t start, std::size_t end, std::size_t context) {
  struct Span {
    NoteBlock block;
    std::size_t from;
    std::size_t to;
  };
  std::vector<Span> spans;
  std::size_t body = 0;
  // Front matter between "---" lines is skipped. Without a closing "\n---\n", the whole note is
  // body.
  if (note.starts_with("---\n")) {
    const auto close = note.find("\n---\n", 3);
    // Adding 5 steps past the closing "\n---\n" to the first byte of the body.
    if (close != std::string_view::npos) body = close + 5;
  }
  std::optional<Span> paragraph;
  // A paragraph gathers consecutive plain lines; a blank line, a heading or a table row ends it
  // and stores it.
  auto close_paragraph = [&] {
    if (paragraph) spans.push_back(std::move(*paragraph));
    paragraph.reset();
  };
  std::size_t position = body;
  while (position < note.size()) {
    auto line_end = note.find('\n', position);
    if (line_end == std::string_view::npos) line_end = note.size();
    std::string_view line = note.substr(position, line_end - position);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t from = position;
    // On a last line without a newline, position goes one past note.size(), and the loop condition
    // then stops.
    position = line_end + 1;
    if (blank(line)) {
      close_paragraph();
      continue;
    }
    if (const auto [level, text] = heading(line); level > 0) {
      close_paragraph();
      // A block's range ends at line_end, so the newline itself belongs to no block.
      spans.push_back({{std::string(text), is_page_heading(level, text) ? "page" : "heading", false}, from, line_end});
      continue;
    }
    if (is_table_row(line)) {
      close_paragraph();
      spans.push_back({{std::string(line), "table-row", false}, from, line_end});
      continue;
    }
    if (paragraph) {
      paragraph->block.text += '\n';
      paragraph->block.text += line;
      // The paragraph's range grows to cover every line it has taken in.
      paragraph->to = line_end;
    } else {
      paragraph = Span{{std::string(line), "paragraph", false}, from, line_end};
    }
  }
  close_paragraph();

  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    // Half-open overlap test: a block from 10 to 20 overlaps a passage from 15 to 30, but not one
    // from 20 to 30.
    if (spans[k].from < end && start < spans[k].to) {
      spans[k].block.passage = true;
      if (!first) first = k;
      last = k;
    }
  }
  std::vector<NoteBlock> out;
  // Empty when no block overlaps, e.g. a range past the note's end.
  if (!first) return out;
  // Marked blocks 5 and 6 with context 3 give blocks 2 to 9, cut short at either end of the list.
  const std::size_t from = *first >= context ? *first - context : 0;
  std::size_t to = std::min(spans.size() - 1, last + context);
  // A heading with nothing of its own after it (the next page's «Pagina N», a section's title)
  // says nothing: the context ends before it.
  while (to > last && (spans[to].block.kind == "heading" || spans[to].block.kind == "page")) --to;
  for (std::size_t k = from; k <= to; ++k) out.push_back(std::move(spans[k].block));
  return out;
}

// First, an exact comparison of each candidate's citation_excerpt with the trimmed excerpt.
// Otherwise, the candidate holding the longest run of the excerpt's tokens, starting from the
// excerpt's first token, anywhere in its own text.
std::optional<std::int64_t> match_excerpt(const std::vector<Candidate>& candidates, std::string_view excerpt) {
  const std::string wanted = text::trim(text::is_valid_utf8(excerpt) ? std::string(excerpt) : text::lossy_utf8(excerpt));
  for (const auto& candidate : candidates) {
    if (database::citation_excerpt(candidate.content) == wanted) return candidate.id;
  }
  std::string_view body = wanted;
  // The three-byte suffix marks an excerpt that was cut short.
  const bool cut = body.ends_with("\xE2\x80\xA6");
  if (cut) body.remove_suffix(3);
  std::vector<Token> tokens = tokenize_text(body);
  // The excerpt was cut after a number of characters, maybe inside a word.
  if (cut && tokens.size() > 1) tokens.pop_back();
  if (tokens.empty()) return std::nullopt;
  // Short of the whole excerpt, a run of at least three tokens is needed, or all of them when
  // there are fewer. A 10-token excerpt whose best run is 2 yields nothing.
  const std::size_t needed = std::min<std::size_t>(tokens.size(), 3);
  std::optional<std::int64_t> best;
  std::size_t best_run = 0;
  for (const auto& candidate : candidates) {
    const std::vector<Token> own = tokenize_text(candidate.content);
    for (std::size_t s = 0; s < own.size(); ++s) {
      std::size_t k = 0;
      while (k < tokens.size() && s + k < own.size() && own[s + k].folded == tokens[k].folded) ++k;
      // The comparison is strictly greater, so on a tie the earlier candidate in the list keeps
      // the lead.
      if (k > best_run) {
        best_run = k;
        best = candidate.id;
      }
      // A run covering every token cannot be beaten, so the search stops at the first one.
      if (best_run == tokens.size()) return best;
    }
  }
  return best_run >= needed ? best : std::nullopt;
}

std::expected<Json, std::string> preview_passage(const fs::path& registry, std::int64_t wiki_id,
                                                 std::int64_t chunk_id) {
  // Looks up the chunk in the wiki's index and describes it; each failure returns its message
  // unchanged.
  auto wiki = open_wiki(registry, wiki_id);
  if (!wiki) return std::unexpected(wiki.error());
  auto passage = passage_by_id(wiki->connection, chunk_id);
  if (!passage) return std::unexpected(passage.error());
  return describe(*wiki, *passage);
}

namespace {

// The message of a citation whose document the wiki no longer holds.
const std::string kDocumentRemoved =
    "Il documento \xC3\xA8 stato rimosso dalla wiki: ecco il passaggio citato.";

// The passage of another document whose text holds the whole excerpt: where a citation's
// document went when its file was moved or renamed (the sync keeps its passages under the new
// path). Candidates come from the exact-words index by the excerpt's opening words as a phrase;
// only one holding every word of the excerpt, in order, is taken, so that two documents that
// merely open alike are never confused.
std::expected<std::optional<std::int64_t>, std::string> passage_elsewhere(Connection& db, std::string_view excerpt) {
  std::string_view body = excerpt;
  const bool cut = body.ends_with("\xE2\x80\xA6");
  if (cut) body.remove_suffix(3);
  std::vector<Token> tokens = tokenize_text(body);
  if (cut && tokens.size() > 1) tokens.pop_back();
  // An excerpt with fewer than three tokens is not searched for.
  if (tokens.size() < 3) return std::nullopt;
  // The query is the first eight folded tokens inside double quotes, a phrase for the full-text
  // MATCH, with any quote inside a token doubled. Tokens one, two, three give the text one two
  // three wrapped in quotes.
  std::string phrase = "\"";
  for (std::size_t k = 0; k < std::min<std::size_t>(tokens.size(), 8); ++k) {
    for (const char c : tokens[k].folded) {
      if (c == '"') phrase += '"';
      phrase += c;
    }
    phrase += ' ';
  }
  // The space after the last token becomes the closing quote.
  phrase.back() = '"';
  // At most 200 matching chunks are checked, in id order, so the lowest id wins among several that
  // hold the excerpt.
  auto statement = db.prepare(
      "SELECT c.id, c.content FROM chunks_fts f JOIN chunks c ON c.id=f.rowid WHERE chunks_fts MATCH ?1 "
      "ORDER BY c.id LIMIT 200");
  if (!statement) return std::unexpected(sql_error(statement));
  statement->bind(1, std::string_view(phrase));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(sql_error(row));
    if (!*row) break;
    const std::vector<Token> own = tokenize_text(statement->column_view(1));
    // Unlike match_excerpt, every token must match, in order, at a single position.
    for (std::size_t s = 0; s + tokens.size() <= own.size(); ++s) {
      std::size_t k = 0;
      while (k < tokens.size() && own[s + k].folded == tokens[k].folded) ++k;
      if (k == tokens.size()) return statement->column_int64(0);
    }
  }
  return std::nullopt;
}

// A stored citation whose document is gone from the wiki: the excerpt it showed, on its page.
Json removed_citation(std::string_view document_path, std::optional<std::int64_t> page, std::string_view excerpt) {
  // The stored path is made valid UTF-8 before it is used for the name, the kind or the JSON.
  const std::string path = text::lossy_utf8(document_path);
  std::string alone;
  if (page) alone = "## Pagina " + std::to_string(*page) + "\n\n";
  const std::size_t start = alone.size();
  alone += text::trim(text::is_valid_utf8(excerpt) ? std::string(excerpt) : text::lossy_utf8(excerpt));
  std::string kind = documents_kind(path);
  Json out = Json::object();
  out["documentId"] = nullptr;
  // The file name of the recorded path, or "documento" when no name can be taken from it.
  out["documentName"] = text::utf8_file_name(fs::path(path)).value_or("documento");
  out["documentPath"] = path;
  out["kind"] = kind;
  out["page"] = page ? Json(*page) : Json(nullptr);
  out["pageCount"] = nullptr;
  out["view"] = "text";
  out["missing"] = true;
  out["message"] = kDocumentRemoved;
  // The excerpt is the only text shown, marked as the passage, with the usual three blocks of
  // context.
  out["blocks"] = blocks_json(note_blocks(alone, start, alone.size(), 3));
  out["chunkId"] = nullptr;
  return out;
}

}  // namespace

std::expected<Json, std::string> preview_citation(const fs::path& registry, std::int64_t wiki_id,
                                                  std::string_view document_path, std::optional<std::int64_t> page,
                                                  std::string_view excerpt) {
  auto wiki = open_wiki(registry, wiki_id);
  if (!wiki) return std::unexpected(wiki.error());
  auto document = find_document(wiki->connection, "original_path=?1",
                                [document_path](database::Statement& s) { s.bind(1, document_path); });
  if (!document) {
    // Any error other than kDocumentNotFound is a database failure and is returned as it is.
    if (document.error() != kDocumentNotFound) return std::unexpected(document.error());
    // The document is no longer at that path: moved (its passages are elsewhere now), or
    // removed (the citation's own excerpt is all there is to show).
    auto elsewhere = passage_elsewhere(wiki->connection, excerpt);
    if (!elsewhere) return std::unexpected(elsewhere.error());
    if (*elsewhere) {
      auto passage = passage_by_id(wiki->connection, **elsewhere);
      if (!passage) return std::unexpected(passage.error());
      return describe(*wiki, *passage);
    }
    // A removed document with an empty excerpt has nothing to show, so it is reported as not
    // found.
    if (text::trim(std::string(excerpt)).empty()) return std::unexpected(kDocumentNotFound);
    return removed_citation(document_path, page, excerpt);
  }
  // With a page, only that page's passages; without one, the whole document's.
  auto on_page = passages_of(wiki->connection, document->id, page);
  if (!on_page) return std::unexpected(on_page.error());
  std::optional<std::int64_t> found = match_excerpt(*on_page, excerpt);
  // The excerpt may lie on another page than the citation says, so the whole document is tried
  // next. If the cited page has no passages at all, the document's first passage is used instead.
  if (!found && page) {
    auto all = passages_of(wiki->connection, document->id, std::nullopt);
    if (!all) return std::unexpected(all.error());
    found = match_excerpt(*all, excerpt);
    if (!found && on_page->empty() && !all->empty()) found = all->front().id;
  }
  // Last resort: the first passage of the cited page, even though the excerpt did not match.
  if (!found && !on_page->empty()) found = on_page->front().id;
  // Reached only when the page, or the whole document, has no passages.
  if (!found) return std::unexpected(kPassageNotFound);
  auto passage = passage_by_id(wiki->connection, *found);
  if (!passage) return std::unexpected(passage.error());
  return describe(*wiki, *passage);
}

namespace {

// The PDF of the wiki named by the id, present where the wiki recorded it.
std::expected<Document, std::string> present_pdf(Connection& db, std::int64_t document_id) {
  // Refuses a document that is not a PDF, or whose file is not a regular file at its recorded
  // path.
  auto document = document_by_id(db, document_id);
  if (!document) return std::unexpected(document.error());
  if (document->kind != "pdf") return std::unexpected(std::string("il documento non \xC3\xA8 un PDF"));
  if (!files::is_regular_file(document->path)) {
    return std::unexpected("il file non si trova pi\xC3\xB9 in \xC2\xAB" + document->path + "\xC2\xBB");
  }
  return document;
}

// True when some word has a letter or a digit. A page with only punctuation, or no words at all,
// counts as having no text and goes to recognition.
bool has_text(const std::vector<PageWord>& words) {
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  return !tokenize_words(texts).empty();
}

}  // namespace

std::expected<Json, std::string> preview_page(const fs::path& registry, std::int64_t wiki_id,
                                              std::int64_t document_id, std::int64_t page,
                                              std::optional<std::int64_t> chunk_id, const Recognition& recognition) {
  auto wiki = open_wiki(registry, wiki_id);
  if (!wiki) return std::unexpected(wiki.error());
  auto document = present_pdf(wiki->connection, document_id);
  if (!document) return std::unexpected(document.error());
  // page is narrowed to int below, so values past INT32_MAX are refused first.
  if (page < 1 || page > INT32_MAX) return std::unexpected("la pagina " + std::to_string(page) + " non esiste");
  auto info = read_pdf_page(document->path, static_cast<int>(page));
  if (!info) return std::unexpected(info.error());

  Json boxes = Json::array();
  bool recognized = false;
  if (chunk_id) {
    auto passage = passage_by_id(wiki->connection, *chunk_id);
    if (!passage) return std::unexpected(passage.error());
    // Only the passage's own page has its words; another page of the document shows none.
    const bool here = passage->document_id == document_id && passage->page.value_or(1) == page;
    if (here) {
      std::vector<PageWord> words = std::move(info->words);
      if (!has_text(words)) {
        // One cache file per document and page, read with the document's hash.
        const fs::path cache = ocr_cache_path(wiki->root, document_id, static_cast<int>(page));
        if (auto kept = read_cached_words(cache, document->hash)) {
          words = std::move(*kept);
        } else {
          // Two previews of the same page at once each recognise it (the cache file is
          // replaced whole either way) and must not share a work image.
          static std::atomic<std::uint64_t> works{0};
          fs::path work = cache;
          // The cache's extension is replaced by the process id and a per-process counter, e.g.
          // ".4242-7.pgm", so no two recognitions share a work file.
          work.replace_extension("." + std::to_string(::getpid()) + "-" + std::to_string(++works) + ".pgm");
          auto read = recognize_page_words(document->path, static_cast<int>(page), work, recognition);
          if (!read) return std::unexpected(read.error());
          words = std::move(*read);
          // A cache that cannot be written costs the next preview a recognition, nothing more.
          (void)write_cached_words(cache, document->hash, words);
        }
        // Set whether the words came from the cache or from a fresh recognition.
        recognized = true;
      }
      // The passage_words indices are in ascending order, so the boxes follow the page's word
      // order.
      for (std::size_t k : passage_words(words, passage->content)) {
        const Box& b = words[k].box;
        boxes.push_back(Json::array({b.x0, b.y0, b.x1, b.y1}));
      }
    }
  }
  Json out = Json::object();
  out["page"] = page;
  out["pageCount"] = info->page_count;
  out["width"] = info->width;
  out["height"] = info->height;
  // The image is fetched separately through this address, whose parts page_png receives.
  out["image"] = "corvia://app/preview/" + std::to_string(wiki_id) + "/" + std::to_string(document_id) + "/" +
                 std::to_string(page) + ".png";
  out["words"] = std::move(boxes);
  out["recognized"] = recognized;
  return out;
}

std::expected<std::string, std::string> page_png(const fs::path& registry, std::int64_t wiki_id,
                                                 std::int64_t document_id, std::int64_t page, double scale) {
  // The negated range test also refuses a NaN scale.
  if (!(scale >= kMinScale && scale <= kMaxScale)) return std::unexpected(std::string("scala non valida"));
  auto wiki = open_wiki(registry, wiki_id);
  if (!wiki) return std::unexpected(wiki.error());
  auto document = present_pdf(wiki->connection, document_id);
  if (!document) return std::unexpected(document.error());
  if (page < 1 || page > INT32_MAX) return std::unexpected("la pagina " + std::to_string(page) + " non esiste");
  // The PDF is opened again here rather than shared with preview_page; each call stands alone.
  auto image = render_pdf_page(document->path, static_cast<int>(page), scale);
  if (!image) return std::unexpected(image.error());
  return encode_png(*image);
}

// Returns the document's note as raw Markdown, together with the note's path as text.
std::expected<Json, std::string> read_note(const fs::path& registry, std::int64_t wiki_id, std::int64_t document_id) {
  auto wiki = open_wiki(registry, wiki_id);
  if (!wiki) return std::unexpected(wiki.error());
  auto document = document_by_id(wiki->connection, document_id);
  if (!document) return std::unexpected(document.error());
  const fs::path note = database::source_note_path(wiki->root, document_id);
  auto markdown = read_bounded(note, "la nota", "a");
  if (!markdown) return std::unexpected(markdown.error());
  Json out = Json::object();
  out["name"] = document->name;
  out["path"] = document->path;
  out["markdown"] = std::move(*markdown);
  out["notePath"] = text::path_text(note);
  return out;
}

std::expected<Json, std::string> wiki_index(const fs::path& registry, std::int64_t wiki_id) {
  // Only the wiki's folder is needed: index.md is read from its root without opening the database.
  auto root = database::wiki_root(registry, wiki_id);
  if (!root) return std::unexpected(root.error().message());
  auto markdown = read_bounded(*root / "index.md", "l'indice della wiki", "o");
  if (!markdown) return std::unexpected(markdown.error());
  return Json{{"markdown", std::move(*markdown)}};
}

}  // namespace corvia::preview
