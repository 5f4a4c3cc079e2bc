/*
 * Lists a wiki's documents from its index database and turns that list into the JSON the page
 * receives. list_documents runs one query that also counts each document's passages and distinct
 * pages. It fills one DocumentEntry per row, taking kind from the stored path's extension and
 * present from a stat of that path. to_json then maps each entry to fixed keys, writing a missing
 * page count as null and presence as "presente" or "mancante".
 */
#include "database/document_list.hpp"

#include <sys/stat.h>

#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

// Only the last path component is searched for a dot, so "v1.2/readme" gives an empty kind while
// "docs/Report.PDF" gives "pdf"; "file." also gives empty.
std::string kind_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string kind(name.substr(dot + 1));
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind;
}

// stat follows symbolic links; any failure, such as a missing file or a folder that cannot be
// read, counts as not present.
bool regular_file_at(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

DataResult<std::vector<DocumentEntry>> list_documents(const std::filesystem::path& wiki_folder) {
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  // The counts through the index on chunks(document_id); a document without passages counts 0.
  auto statement = connection->prepare(
      "SELECT d.id, d.name, d.original_path, d.imported_at,\n"
      "       (SELECT count(*) FROM chunks c WHERE c.document_id=d.id),\n"
      "       (SELECT count(DISTINCT c.page) FROM chunks c WHERE c.document_id=d.id)\n"
      "  FROM documents d ORDER BY d.name, d.id");
  if (!statement) return std::unexpected(DataError::database(statement.error()));
  std::vector<DocumentEntry> documents;
  for (;;) {
    auto row = statement->step();
    // A failed step discards the rows read so far; a step that returns false marks the end of the
    // rows.
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    DocumentEntry entry;
    entry.id = statement->column_int64(0);
    entry.name = text::lossy_utf8(statement->column_text(1));
    // The raw stored bytes are kept for the stat below, since the converted display text may
    // differ from them.
    const std::string stored_path = statement->column_text(2);
    entry.path = text::lossy_utf8(stored_path);
    entry.kind = kind_of(entry.path);
    entry.imported_at = text::lossy_utf8(statement->column_text(3));
    entry.passages = statement->column_int64(4);
    // count(DISTINCT) skips NULL pages, so 0 means no passage has a page; pages then stays empty
    // and is sent as null.
    if (const std::int64_t pages = statement->column_int64(5); pages > 0) entry.pages = pages;
    entry.present = regular_file_at(stored_path);
    entry.note_path = text::path_text(source_note_path(wiki_folder, entry.id));
    documents.push_back(std::move(entry));
  }
  return documents;
}

Json to_json(const std::vector<DocumentEntry>& documents) {
  Json list = Json::array();
  for (const auto& d : documents) {
    list.push_back(Json{{"id", d.id},
                        {"name", d.name},
                        {"path", d.path},
                        {"kind", d.kind},
                        {"pages", d.pages ? Json(*d.pages) : Json(nullptr)},
                        {"passages", d.passages},
                        {"importedAt", d.imported_at},
                        {"status", d.present ? "presente" : "mancante"},
                        {"notePath", d.note_path}});
  }
  return Json{{"documents", std::move(list)}};
}

}  // namespace corvia::database
