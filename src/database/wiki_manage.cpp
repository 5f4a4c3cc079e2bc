#include "database/wiki_manage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/wiki_folder.hpp"
#include "util/files.hpp"

namespace corvia::database {
namespace {

std::atomic<unsigned> aside_counter{0};

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_plain_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads `digits` as a non-negative decimal number that fills it.
std::optional<std::int64_t> whole_number(std::string_view digits) {
  std::int64_t value = 0;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The words recognised on the pages of `document_id`: "<document>-<page>.json" (and the
// temporary files they are written through, "<document>-<page>.json.tmp-…").
bool is_ocr_boxes_file(std::string_view name, std::optional<std::int64_t> document_id) {
  const auto dash = name.find('-');
  const auto json = name.find(".json");
  if (dash == std::string_view::npos || json == std::string_view::npos || json < dash) return false;
  const auto document = whole_number(name.substr(0, dash));
  if (!document || !whole_number(name.substr(dash + 1, json - dash - 1))) return false;
  const std::string_view rest = name.substr(json + 5);
  if (!rest.empty() && !rest.starts_with(".tmp-")) return false;
  return !document_id || *document == *document_id;
}

// Removes the regular files of `folder` (a real folder, not a link) whose names `ours` accepts.
std::uint64_t remove_matching(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours) {
  if (!is_plain_folder(folder)) return 0;
  std::uint64_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ours(name) || !is_plain_file(it->path())) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

DataResult<Connection> open_wiki(const std::filesystem::path& wiki_folder) {
  auto connection = Connection::open(wiki_folder / kIndexDatabaseName);
  if (!connection) return std::unexpected(DataError::database(connection.error()));
  if (auto initialized = initialize_wiki(*connection); !initialized) return std::unexpected(initialized.error());
  return std::move(*connection);
}

// The first lines of a page as the application writes it: a front matter naming it.
bool written_by_us(const std::string& page) {
  if (!page.starts_with("---\n")) return false;
  const auto end = page.find("\n---\n", 3);
  if (end == std::string::npos) return false;
  return std::string_view(page).substr(0, end + 1).find("\ncreated_by: \"Corvia Wiki AI\"\n") != std::string_view::npos;
}

// The documents the wiki's database lists; none when it cannot be read (then no note is
// known to be the wiki's, and the notes stay).
std::set<std::int64_t> listed_documents(const std::filesystem::path& database_path) {
  std::set<std::int64_t> ids;
  if (!is_plain_file(database_path)) return ids;
  auto connection = Connection::open(database_path);
  if (!connection) return ids;
  auto statement = connection->prepare("SELECT id FROM documents");
  if (!statement) return ids;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    ids.insert(statement->column_int64(0));
  }
  return ids;
}

std::uint64_t remove_wiki_files(const std::filesystem::path& root) {
  if (!files::is_directory(root)) return 0;
  const auto ids = listed_documents(root / kIndexDatabaseName);
  std::uint64_t removed = 0;
  const std::string database(kIndexDatabaseName);
  removed += remove_matching(root, [&](std::string_view name) {
    return name == database || name == database + "-wal" || name == database + "-shm" ||
           name == database + "-journal";
  });
  if (auto page = files::read_whole(root / "index.md"); page && written_by_us(*page) && is_plain_file(root / "index.md")) {
    removed += ::unlink((root / "index.md").c_str()) == 0;
  }
  if (auto page = files::read_whole(root / "chat-history.md");
      page && page->starts_with(kChatHistoryHeader) && is_plain_file(root / "chat-history.md")) {
    removed += ::unlink((root / "chat-history.md").c_str()) == 0;
  }
  removed += remove_matching(root / "sources", [&](std::string_view name) {
    if (!name.starts_with("source-")) return false;
    const auto dot = name.find(".md");
    if (dot == std::string_view::npos) return false;
    const auto id = whole_number(name.substr(7, dot - 7));
    if (!id) return false;
    const std::string_view rest = name.substr(dot + 3);
    if (rest.empty()) return ids.contains(*id);
    return rest.starts_with(".tmp-");  // a note being written or moved aside, by an import or a removal
  });
  removed += remove_matching(root / ".corvia" / "ocr-boxes",
                             [](std::string_view name) { return is_ocr_boxes_file(name, std::nullopt); });
  // Folders only when empty (rmdir refuses any other) and real (a link is not rmdir'ed).
  for (const auto& folder : {root / "sources", root / "entities", root / "concepts", root / "synthesis",
                             root / ".corvia" / "ocr-boxes", root / ".corvia"}) {
    if (is_plain_folder(folder)) (void)::rmdir(folder.c_str());
  }
  (void)::rmdir(root.c_str());
  return removed;
}

}  // namespace

Json to_json(const RemovedDocument& removed) { return Json{{"documentId", removed.id}, {"name", removed.name}}; }

Json to_json(const DeletedWiki& deleted) {
  return Json{{"wikiId", deleted.wiki_id}, {"filesRemoved", deleted.files_removed}, {"folderKept", deleted.folder_kept}};
}

DataResult<RemovedDocument> remove_document(const std::filesystem::path& wiki_folder, std::int64_t document_id) {
  auto db = open_wiki(wiki_folder);
  if (!db) return std::unexpected(db.error());
  // IMMEDIATE: the write lock from the start, so that the row read is the row removed.
  auto transaction = Transaction::begin(*db, "IMMEDIATE");
  if (!transaction) return std::unexpected(DataError::database_or_disk(transaction.error()));
  auto select = db->prepare("SELECT name FROM documents WHERE id=?1");
  if (!select) return std::unexpected(DataError::database(select.error()));
  select->bind(1, document_id);
  auto row = select->step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::document_not_found());
  RemovedDocument removed{document_id, select->column_text(0)};
  select->reset();
  // Removed by hand: the file stays where it is, and a sync or a new import of its folder must
  // not bring it back (importing the file itself does). The passages then go first and on
  // their own: the stemmed index takes a passage out with the document's name, which must
  // still be there when it does.
  for (const char* sql : {"INSERT INTO removed_files(path) SELECT original_path FROM documents WHERE id=?1 "
                          "ON CONFLICT(path) DO UPDATE SET removed_at=CURRENT_TIMESTAMP",
                          "DELETE FROM chunks WHERE document_id=?1", "DELETE FROM documents WHERE id=?1"}) {
    auto statement = db->prepare(sql);
    if (!statement) return std::unexpected(DataError::database(statement.error()));
    statement->bind(1, document_id);
    if (auto done = statement->run(); !done) return std::unexpected(DataError::database_or_disk(done.error()));
  }
  // The note moves aside under the name of a note being written ("….md.tmp-<pid>-…"): should
  // the process die before the end, the next import removes it and, the row being back, writes
  // the note again.
  const auto note = source_note_path(wiki_folder, document_id);
  auto aside = note;
  aside += ".tmp-" + std::to_string(::getpid()) + "-r" + std::to_string(aside_counter.fetch_add(1));
  bool moved = false;
  if (::rename(note.c_str(), aside.c_str()) == 0) {
    moved = true;
  } else if (errno != ENOENT) {
    return std::unexpected(DataError::io(std::error_code(errno, std::generic_category())));
  }
  if (auto committed = transaction->commit(); !committed) {
    if (moved) (void)::rename(aside.c_str(), note.c_str());
    return std::unexpected(DataError::database_or_disk(committed.error()));
  }
  if (moved) (void)::unlink(aside.c_str());
  (void)remove_matching(wiki_folder / ".corvia" / "ocr-boxes",
                        [document_id](std::string_view name) { return is_ocr_boxes_file(name, document_id); });
  return removed;
}

DataResult<std::filesystem::path> document_source_path(const std::filesystem::path& wiki_folder,
                                                       std::int64_t document_id) {
  auto db = open_wiki(wiki_folder);
  if (!db) return std::unexpected(db.error());
  auto select = db->prepare("SELECT original_path FROM documents WHERE id=?1");
  if (!select) return std::unexpected(DataError::database(select.error()));
  select->bind(1, document_id);
  auto row = select->step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::document_not_found());
  return std::filesystem::path(select->column_text(0));
}

DataResult<DeletedWiki> delete_wiki(const std::filesystem::path& registry_path, std::int64_t wiki_id, bool files) {
  auto root = unregister_wiki(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  DeletedWiki deleted{wiki_id, 0, true};
  if (files && root->is_absolute()) deleted.files_removed = remove_wiki_files(*root);
  deleted.folder_kept = files::is_directory(*root);
  return deleted;
}

}  // namespace corvia::database
