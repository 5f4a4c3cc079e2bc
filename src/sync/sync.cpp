#include "sync/sync.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/sources.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "documents/discovery.hpp"
#include "documents/extract.hpp"
#include "import/progress.hpp"
#include "import/wiki_queue.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::sync {

namespace fs = std::filesystem;
using database::Connection;
using database::DataError;
using database::SourceKind;
using database::Transaction;
using importer::FileStamp;
using importer::ImportItem;

namespace {

// ---- What the wiki holds ----

struct StoredDocument {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::string hash;
  std::optional<FileStamp> stamp;  // none for a document stored before stamps were kept
};

DataResult<std::vector<StoredDocument>> stored_documents(Connection& db) {
  auto select = db.prepare("SELECT id, name, original_path, hash, file_size, file_mtime_ns FROM documents");
  if (!select) return std::unexpected(DataError::database(select.error()));
  std::vector<StoredDocument> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    StoredDocument d;
    d.id = select->column_int64(0);
    d.name = select->column_text(1);
    d.path = select->column_text(2);
    d.hash = select->column_text(3);
    if (!select->column_is_null(4) && !select->column_is_null(5)) {
      d.stamp = FileStamp{static_cast<std::uint64_t>(select->column_int64(4)), select->column_int64(5)};
    }
    out.push_back(std::move(d));
  }
  return out;
}

// True when `path` is `root` or lies inside it, component by component.
bool is_within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.ends_with('/') || path[root.size()] == '/';
}

// The folder holding `path` as text ("/" for a file at the top).
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string item_name(std::string_view path) {
  return text::utf8_file_name(fs::path(std::string(path))).value_or("documento");
}

std::string in_quotes(std::string_view path) {
  return "\xC2\xAB" + text::lossy_utf8(path) + "\xC2\xBB";
}

// ---- The sources as they are now ----

enum class Reach { there, missing, empty, file_in_place, link_in_place, unreadable, parent_missing, parent_unreadable };

struct Root {
  std::string path;    // as remembered (canonical when it was remembered)
  bool folder = true;
  bool implicit = false;  // a document's own path standing for its source
  Reach reach = Reach::there;
  std::string detail;  // the system's words, for an unreadable folder
  bool has_documents = false;
};

// A remembered folder as it is now. An empty folder is taken for a mount point whose drive is
// not there (or a share not mounted) when documents came from it: removing every one of them
// because a disk was unplugged would throw away hours of reading; the person removes them by
// hand when the folder was emptied on purpose.
Reach folder_reach(const std::string& path, bool has_documents, std::string& detail) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Reach::missing;
    detail = std::strerror(errno);
    return Reach::unreadable;
  }
  if (S_ISLNK(st.st_mode)) return Reach::link_in_place;
  if (!S_ISDIR(st.st_mode)) return Reach::file_in_place;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    detail = std::strerror(errno);
    return Reach::unreadable;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty && has_documents ? Reach::empty : Reach::there;
}

// A remembered file, or a document standing for its own source: reachable when its folder is
// there (the file itself may be gone: then it was deleted or moved).
Reach file_reach(const std::string& path, std::string& detail) {
  struct stat st {};
  const std::string parent(parent_of(path));
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Reach::parent_missing;
    detail = std::strerror(errno);
    return Reach::parent_unreadable;
  }
  return S_ISDIR(st.st_mode) ? Reach::there : Reach::parent_missing;
}

std::string unreachable_message(const Root& root) {
  // A remembered file is one document; a folder, or an old wiki's folder of documents, many.
  const std::string stay = !root.folder && !root.implicit ? ", il documento resta" : ", i suoi documenti restano";
  const std::string head = "non raggiungibile: ";
  switch (root.reach) {
    case Reach::missing:
      return head + "la cartella " + in_quotes(root.path) + " non c'\xC3\xA8 pi\xC3\xB9" + stay;
    case Reach::empty:
      return head + "la cartella " + in_quotes(root.path) + " \xC3\xA8 vuota (un disco non collegato?)" + stay;
    case Reach::file_in_place:
      return head + "al posto della cartella " + in_quotes(root.path) + " c'\xC3\xA8 un file" + stay;
    case Reach::link_in_place:
      return head + "al posto della cartella " + in_quotes(root.path) + " c'\xC3\xA8 un collegamento" + stay;
    case Reach::unreadable:
      return head + "la cartella " + in_quotes(root.path) + " non si pu\xC3\xB2 leggere (" + root.detail + ")" + stay;
    case Reach::parent_missing:
      return head + "la cartella " + in_quotes(parent_of(root.path)) + " non c'\xC3\xA8 pi\xC3\xB9" + stay;
    case Reach::parent_unreadable:
      return head + "la cartella " + in_quotes(parent_of(root.path)) + " non si pu\xC3\xB2 leggere (" + root.detail +
             ")" + stay;
    case Reach::there:
      break;
  }
  return head + in_quotes(root.path);
}

// The roots a sync walks: the remembered sources, none inside another (the outer one decides
// for what it holds), and each document under none of them as its own; nothing inside the
// wiki's own folder. `owner[i]` is the root of documents[i], or none for one inside the wiki.
struct Roots {
  std::vector<Root> roots;
  std::vector<std::optional<std::size_t>> owner;
};

Roots find_roots(const std::vector<database::Source>& sources, const std::vector<StoredDocument>& documents,
                 const std::string& wiki_folder) {
  Roots out;
  std::unordered_map<std::string, std::size_t> by_path;
  std::vector<database::Source> sorted = sources;
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto covering = [&](std::string_view path) -> std::optional<std::size_t> {
    for (std::string_view at = path; !at.empty();) {
      if (const auto it = by_path.find(std::string(at)); it != by_path.end()) {
        const Root& root = out.roots[it->second];
        if (root.folder || at == path) return it->second;
      }
      const std::string_view up = parent_of(at);
      if (up == at) break;
      at = up;
    }
    return std::nullopt;
  };
  for (const auto& source : sorted) {
    if (is_within(source.path, wiki_folder)) continue;
    // An ancestor comes first in this order, so a nested source finds it here.
    if (covering(source.path)) continue;
    by_path.emplace(source.path, out.roots.size());
    out.roots.push_back({source.path, source.kind == SourceKind::folder, false, Reach::there, {}, false});
  }
  out.owner.resize(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string& path = documents[i].path;
    if (is_within(path, wiki_folder)) continue;
    auto root = covering(path);
    if (!root) {
      root = out.roots.size();
      out.roots.push_back({path, false, true, Reach::there, {}, false});
    }
    out.owner[i] = *root;
    out.roots[*root].has_documents = true;
  }
  return out;
}

// The unreachable roots as report items: one per remembered source, and one per missing folder
// for the documents standing for their own sources (an old wiki's folder renamed is one item,
// not one per document).
std::vector<ImportItem> unreachable_items(const std::vector<Root>& roots) {
  std::vector<ImportItem> items;
  std::set<std::string> folders_told;
  for (const Root& root : roots) {
    if (root.reach == Reach::there) continue;
    if (root.implicit) {
      const std::string folder(parent_of(root.path));
      if (!folders_told.insert(folder).second) continue;
      items.push_back({item_name(folder), "unreachable", unreachable_message(root)});
      continue;
    }
    items.push_back({item_name(root.path), "unreachable", unreachable_message(root)});
  }
  return items;
}

// ---- Changing the wiki ----

// The note files of the preview's recognised pages of these documents
// (`.corvia/ocr-boxes/<id>-<page>.json`), one pass over the folder.
void remove_cached_words(const fs::path& wiki_folder, const std::unordered_set<std::int64_t>& ids) {
  if (ids.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(wiki_folder / ".corvia" / "ocr-boxes", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::int64_t id = 0;
    const auto [after, error] = std::from_chars(name.data(), name.data() + dash, id);
    if (error != std::errc{} || after != name.data() + dash || !ids.contains(id)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

struct Statements {
  database::Statement count_chunks;
  database::Statement delete_document;
  database::Statement move_document;
  database::Statement chunks_of;
};

DataResult<Statements> prepare(Connection& db) {
  auto count_chunks = db.prepare("SELECT count(*) FROM chunks WHERE document_id=?1");
  if (!count_chunks) return std::unexpected(DataError::database(count_chunks.error()));
  // The passages go first through the trigger documents_chunks_first (the stemmed index needs
  // the document's name to take them out).
  auto delete_document = db.prepare("DELETE FROM documents WHERE id=?1");
  if (!delete_document) return std::unexpected(DataError::database(delete_document.error()));
  auto move_document = db.prepare(
      "UPDATE documents SET original_path=?2, name=?3, file_size=?4, file_mtime_ns=?5, modified_at=?6 WHERE id=?1");
  if (!move_document) return std::unexpected(DataError::database(move_document.error()));
  auto chunks_of = db.prepare("SELECT page, section, content FROM chunks WHERE document_id=?1 ORDER BY id");
  if (!chunks_of) return std::unexpected(DataError::database(chunks_of.error()));
  return Statements{std::move(*count_chunks), std::move(*delete_document), std::move(*move_document),
                    std::move(*chunks_of)};
}

// Removes these documents in one transaction; their notes go once the rows are gone (a note
// left by a crash in between is overwritten by the next document given the same id). Returns
// the passages each had. One transaction for many: each commit makes FTS5 write and later merge
// a segment of its own, and 1,000 documents removed one commit each took 5.6 s (bench-sync).
DataResult<std::vector<std::int64_t>> remove_documents(Connection& db, Statements& s, const fs::path& wiki_folder,
                                                       const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> passages;
  auto transaction = Transaction::begin(db, "IMMEDIATE");
  if (!transaction) return std::unexpected(DataError::database_or_disk(transaction.error()));
  for (const std::int64_t id : ids) {
    s.count_chunks.reset();
    s.count_chunks.bind(1, id);
    auto counted = s.count_chunks.step();
    if (!counted) return std::unexpected(DataError::database_or_disk(counted.error()));
    passages.push_back(*counted ? s.count_chunks.column_int64(0) : 0);
    s.count_chunks.reset();
    s.delete_document.reset();
    s.delete_document.bind(1, id);
    if (auto r = s.delete_document.run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  for (const std::int64_t id : ids) {
    std::error_code ignored;
    fs::remove(database::source_note_path(wiki_folder, id), ignored);
  }
  return passages;
}

// Points a document at the file it was moved to: its path, name and stamp, and its note
// written again from its stored passages with the new path (the note is rendered from the
// passages alone, so it comes out as an import of the file would write it). The note's bytes
// are staged before the commit, as an import does.
DataResult<void> move_document(Connection& db, Statements& s, const fs::path& wiki_folder, const StoredDocument& from,
                               const std::string& to, const FileStamp& stamp) {
  auto transaction = Transaction::begin(db, "IMMEDIATE");
  if (!transaction) return std::unexpected(DataError::database_or_disk(transaction.error()));
  s.move_document.reset();
  s.move_document.bind(1, from.id)
      .bind(2, std::string_view(to))
      .bind(3, std::string_view(item_name(to)))
      .bind(4, static_cast<std::int64_t>(stamp.size))
      .bind(5, stamp.mtime_ns)
      .bind(6, static_cast<std::int64_t>(std::max<std::int64_t>(0, stamp.mtime_ns / 1'000'000'000)));
  if (auto r = s.move_document.run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  std::vector<documents::Chunk> passages;
  s.chunks_of.reset();
  s.chunks_of.bind(1, from.id);
  for (;;) {
    auto row = s.chunks_of.step();
    if (!row) return std::unexpected(DataError::database_or_disk(row.error()));
    if (!*row) break;
    documents::Chunk chunk;
    if (const auto page = s.chunks_of.column_optional_int64(0); page && *page >= 0) chunk.page = std::uint64_t(*page);
    chunk.section = s.chunks_of.column_optional_text(1);
    chunk.content = s.chunks_of.column_text(2);
    passages.push_back(std::move(chunk));
  }
  s.chunks_of.reset();
  auto staged = files::StagedFile::write(database::source_note_path(wiki_folder, from.id),
                                         database::source_note_text(fs::path(to), from.hash, passages));
  if (!staged) return std::unexpected(DataError::io_or_disk(staged.error()));
  if (auto r = transaction->commit(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  if (auto renamed = staged->commit(); !renamed) return std::unexpected(DataError::io_or_disk(renamed.error()));
  return {};
}


// ---- The sync ----

DataResult<SyncReport> run_sync(const fs::path& registry_path, std::int64_t wiki_id,
                                const importer::ImportOptions& options) {
  auto wiki_folder = database::wiki_root(registry_path, wiki_id);
  if (!wiki_folder) return std::unexpected(wiki_folder.error());
  SyncReport report;
  importer::ImportResult& result = report.import;
  std::optional<importer::ProgressMeter> meter;
  if (options.events) meter.emplace(wiki_id, options.events, options.progress_interval);

  const auto turn = importer::wiki_queue().wait(importer::wiki_queue_key(*wiki_folder), options.stop);
  if (!turn) {
    result.interrupted = cancelled_message;
    if (meter) meter->finish(0);
    return report;
  }
  auto db = importer::open_for_import(*wiki_folder);
  if (!db) return std::unexpected(db.error());
  if (meter) {
    const auto documents = database::query_int64(*db, "SELECT count(*) FROM documents");
    const auto chunks = database::query_int64(*db, "SELECT count(*) FROM chunks");
    meter->scanning(std::uint64_t(std::max<std::int64_t>(0, documents.value_or(0))),
                    std::uint64_t(std::max<std::int64_t>(0, chunks.value_or(0))));
  }
  auto sources = database::remembered_sources(*db);
  if (!sources) return std::unexpected(sources.error());
  auto stored = stored_documents(*db);
  if (!stored) return std::unexpected(stored.error());
  const std::string wiki_text = text::path_text(importer::wiki_queue_key(*wiki_folder));

  Roots found_roots = find_roots(*sources, *stored, wiki_text);
  std::vector<Root>& roots = found_roots.roots;
  // Folders shared by many documents standing for their own sources are looked at once.
  std::map<std::string, std::pair<Reach, std::string>, std::less<>> folders_seen;
  std::vector<fs::path> walk;
  for (Root& root : roots) {
    if (root.folder) {
      root.reach = folder_reach(root.path, root.has_documents, root.detail);
    } else {
      const std::string parent(parent_of(root.path));
      auto it = folders_seen.find(parent);
      if (it == folders_seen.end()) {
        std::string detail;
        const Reach reach = file_reach(root.path, detail);
        it = folders_seen.emplace(parent, std::pair{reach, detail}).first;
      }
      root.reach = it->second.first;
      root.detail = it->second.second;
    }
    if (root.reach != Reach::there) continue;
    // A remembered file that is a folder now is gone: what the folder holds was never chosen.
    if (!root.folder) {
      struct stat st {};
      if (::lstat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    // A folder is walked where it is now: should a parent have become a link since, the files
    // come out by the paths the import stores (canonical), not by their old spelling.
    std::error_code ec;
    fs::path at = root.path;
    if (root.folder) {
      if (auto canonical = fs::canonical(at, ec); !ec) at = std::move(canonical);
    }
    walk.push_back(std::move(at));
  }
  result.items = unreachable_items(roots);
  report.unreachable = result.items.size();

  // Files the person removed from the wiki by hand are passed over as if they were not there.
  auto removed_by_hand = database::excluded_paths(*db);
  if (!removed_by_hand) return std::unexpected(removed_by_hand.error());
  std::vector<documents::FoundFile> found = documents::collect_supported_files_with_stamps(walk);
  std::vector<std::string> found_text;  // each found path as stored paths are written
  found_text.reserve(found.size());
  {
    std::vector<documents::FoundFile> kept;
    kept.reserve(found.size());
    for (auto& file : found) {
      std::string path = text::path_text(file.path);
      if (is_within(path, wiki_text) || removed_by_hand->contains(path)) continue;
      found_text.push_back(std::move(path));
      kept.push_back(std::move(file));
    }
    found = std::move(kept);
  }

  std::unordered_map<std::string_view, std::size_t> stored_at;
  for (std::size_t i = 0; i < stored->size(); ++i) stored_at.emplace((*stored)[i].path, i);
  std::vector<bool> seen(stored->size(), false);
  std::vector<fs::path> to_read;     // changed by their stamp, or new: the import decides
  std::vector<std::size_t> fresh;    // indexes into found of files no document has
  std::uint64_t unchanged = 0;
  for (std::size_t f = 0; f < found.size(); ++f) {
    const auto it = stored_at.find(found_text[f]);
    if (it == stored_at.end()) {
      fresh.push_back(f);
      continue;
    }
    seen[it->second] = true;
    const StoredDocument& document = (*stored)[it->second];
    if (document.stamp && *document.stamp == FileStamp{found[f].size, found[f].mtime_ns}) {
      ++unchanged;
    } else {
      to_read.push_back(found[f].path);
    }
  }
  // Gone: documents of a reachable root whose file the walk did not find.
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < stored->size(); ++i) {
    const auto& owner = found_roots.owner[i];
    if (owner && roots[*owner].reach == Reach::there && !seen[i]) gone.push_back(i);
  }

  // Moves: a new file with the bytes of a document that is gone. Only files whose size is that
  // of such a document (or of one stored without its size) are hashed.
  struct Move {
    std::size_t document;
    std::size_t file;
  };
  std::vector<Move> moves;
  if (!gone.empty() && !fresh.empty()) {
    std::unordered_multimap<std::uint64_t, std::size_t> gone_by_size;
    std::vector<std::size_t> gone_unsized;
    for (const std::size_t i : gone) {
      const auto& stamp = (*stored)[i].stamp;
      if (stamp) {
        gone_by_size.emplace(stamp->size, i);
      } else {
        gone_unsized.push_back(i);
      }
    }
    std::unordered_set<std::size_t> claimed;
    for (const std::size_t f : fresh) {
      if (options.stop.stop_requested()) break;
      std::vector<std::size_t> candidates = gone_unsized;
      const auto [first, last] = gone_by_size.equal_range(found[f].size);
      for (auto it = first; it != last; ++it) candidates.push_back(it->second);
      std::erase_if(candidates, [&](std::size_t i) { return claimed.contains(i); });
      if (candidates.empty()) continue;
      auto content = documents::read_document(found[f].path, options.stop);
      if (!content) continue;  // the import reads it again and says what is wrong with it
      std::ranges::sort(candidates);  // the first stored of equal documents takes the file
      for (const std::size_t i : candidates) {
        if ((*stored)[i].hash != content->hash) continue;
        claimed.insert(i);
        moves.push_back({i, f});
        break;
      }
    }
    std::erase_if(gone, [&](std::size_t i) { return claimed.contains(i); });
    std::unordered_set<std::size_t> moved_files;
    for (const Move& m : moves) moved_files.insert(m.file);
    std::erase_if(fresh, [&](std::size_t f) { return moved_files.contains(f); });
  }
  for (const std::size_t f : fresh) to_read.push_back(found[f].path);
  std::ranges::sort(to_read, [](const auto& a, const auto& b) { return documents::compare_paths(a, b) < 0; });

  // The steps, as the events count them: the documents removed, those moved, the files read.
  std::vector<fs::path> steps;
  for (const std::size_t i : gone) steps.emplace_back((*stored)[i].path);
  for (const Move& m : moves) steps.emplace_back((*stored)[m.document].path);
  steps.insert(steps.end(), to_read.begin(), to_read.end());
  if (meter) meter->start(steps);

  auto statements = prepare(*db);
  if (!statements) return std::unexpected(statements.error());
  std::size_t step = 0;
  std::unordered_set<std::int64_t> removed_ids;
  const auto stopped = [&] {
    if (!options.stop.stop_requested()) return false;
    result.interrupted = cancelled_message;
    return true;
  };
  bool ended = false;
  // Removals go in batches: a stop waits for the batch under way (well under a second).
  constexpr std::size_t kRemovalBatch = 250;
  for (std::size_t first = 0; first < gone.size(); first += kRemovalBatch) {
    if (stopped()) {
      ended = true;
      break;
    }
    const std::size_t last = std::min(gone.size(), first + kRemovalBatch);
    std::vector<std::int64_t> ids;
    for (std::size_t k = first; k < last; ++k) ids.push_back((*stored)[gone[k]].id);
    if (meter) meter->writing(step);
    auto passages = remove_documents(*db, *statements, *wiki_folder, ids);
    if (!passages) {
      result.interrupted = passages.error().message();
      ended = true;
      break;
    }
    for (std::size_t k = first; k < last; ++k) {
      const StoredDocument& document = (*stored)[gone[k]];
      removed_ids.insert(document.id);
      ++report.removed;
      result.items.push_back({document.name, "removed", "rimosso"});
      if (meter) meter->handled(step, -1, -(*passages)[k - first]);
      ++step;
    }
  }
  for (std::size_t k = 0; !ended && k < moves.size(); ++k) {
    if (stopped()) {
      ended = true;
      break;
    }
    const StoredDocument& document = (*stored)[moves[k].document];
    const auto& file = found[moves[k].file];
    if (meter) meter->writing(step);
    const std::string& to = found_text[moves[k].file];
    auto moved = move_document(*db, *statements, *wiki_folder, document, to, FileStamp{file.size, file.mtime_ns});
    if (!moved) {
      result.interrupted = moved.error().message();
      ended = true;
      break;
    }
    ++report.moved;
    result.items.push_back({item_name(to), "moved", "spostato da " + in_quotes(document.path)});
    if (meter) meter->handled(step, 0, 0);
    ++step;
  }
  remove_cached_words(*wiki_folder, removed_ids);
  std::size_t read_handled = 0;
  if (!ended && !to_read.empty()) {
    // The import's own reading and storing; its "skipped" items (same bytes, new stamp) are
    // counted with the files passed over and, like them, not listed.
    const std::size_t before = result.items.size();
    importer::import_files(*db, *wiki_folder, to_read, options, meter ? &*meter : nullptr, step, result);
    read_handled = result.items.size() - before;
    std::erase_if(result.items, [](const ImportItem& item) { return item.status == "skipped"; });
    if (result.interrupted && *result.interrupted == importer::cancelled_message) result.interrupted = cancelled_message;
  }
  result.skipped += unchanged;
  const std::size_t handled = step + read_handled;
  result.not_reached = steps.size() - handled;
  if (meter) meter->finish(handled);
  return report;
}

}  // namespace

Json to_json(const SyncReport& report) {
  const Json base = importer::to_json(report.import);
  Json j = Json::object();
  for (const char* key : {"imported", "skipped"}) j[key] = base[key];
  j["removed"] = report.removed;
  j["moved"] = report.moved;
  j["unreachable"] = report.unreachable;
  for (const char* key : {"failed", "chunks", "items", "notReached", "interrupted"}) j[key] = base[key];
  return j;
}

DataResult<SyncReport> sync_wiki(const fs::path& registry_path, std::int64_t wiki_id,
                                 const importer::ImportOptions& options) {
  return importer::on_import_thread([&] { return run_sync(registry_path, wiki_id, options); });
}

DataResult<std::vector<WatchedPath>> watched_paths(const fs::path& registry_path, std::int64_t wiki_id) {
  auto wiki_folder = database::wiki_root(registry_path, wiki_id);
  if (!wiki_folder) return std::unexpected(wiki_folder.error());
  auto db = Connection::open(*wiki_folder / database::kIndexDatabaseName);
  if (!db) return std::unexpected(DataError::database(db.error()));
  auto version = database::query_int64(*db, "PRAGMA user_version");
  if (!version) return std::unexpected(DataError::database(version.error()));
  std::vector<database::Source> sources;
  if (*version >= 2) {
    auto remembered = database::remembered_sources(*db);
    if (!remembered) return std::unexpected(remembered.error());
    sources = std::move(*remembered);
  }
  auto select = db->prepare("SELECT original_path FROM documents");
  if (!select) return std::unexpected(DataError::database(select.error()));
  std::vector<StoredDocument> stored;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(DataError::database(row.error()));
    if (!*row) break;
    StoredDocument d;
    d.path = select->column_text(0);
    stored.push_back(std::move(d));
  }
  const Roots roots = find_roots(sources, stored, text::path_text(importer::wiki_queue_key(*wiki_folder)));
  // A folder is watched with everything in it; a file through its folder (its own events come
  // from there, and a file created in its place too).
  std::map<std::string, bool> watched;
  for (const Root& root : roots.roots) {
    if (root.folder) {
      watched[root.path] = true;
    } else {
      watched.emplace(std::string(parent_of(root.path)), false);
    }
  }
  std::vector<WatchedPath> out;
  for (const auto& [path, whole] : watched) {
    // A folder watched whole covers the folders of files inside it.
    bool covered = false;
    for (std::string_view at = parent_of(path); !covered && !at.empty(); at = parent_of(at)) {
      const auto it = watched.find(std::string(at));
      covered = it != watched.end() && it->second;
      if (at == "/") break;
    }
    if (!covered) out.push_back({path, whole});
  }
  return out;
}

}  // namespace corvia::sync
