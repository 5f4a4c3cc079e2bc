#include "import/store.hpp"

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "database/source_note.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::importer {

using database::Connection;
using database::DataError;
using database::source_note_path;
using database::Transaction;
using documents::ExtractedDocument;

namespace {

std::string item_name(const std::filesystem::path& path) {
  return text::utf8_file_name(path).value_or("documento");
}

DataResult<Statements> prepare_statements(Connection& db) {
  auto select_hash = db.prepare("SELECT hash FROM documents WHERE original_path=?1");
  if (!select_hash) return std::unexpected(DataError::database(select_hash.error()));
  auto upsert = db.prepare(
      "INSERT INTO documents(name, original_path, hash, kind, modified_at, file_size, file_mtime_ns)\n"
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
      "ON CONFLICT(original_path) DO UPDATE SET hash=excluded.hash, kind=excluded.kind, "
      "imported_at=CURRENT_TIMESTAMP, modified_at=excluded.modified_at, file_size=excluded.file_size, "
      "file_mtime_ns=excluded.file_mtime_ns");
  if (!upsert) return std::unexpected(DataError::database(upsert.error()));
  auto select_id = db.prepare("SELECT id FROM documents WHERE original_path=?1");
  if (!select_id) return std::unexpected(DataError::database(select_id.error()));
  auto delete_chunks = db.prepare("DELETE FROM chunks WHERE document_id=?1");
  if (!delete_chunks) return std::unexpected(DataError::database(delete_chunks.error()));
  auto insert_chunk = db.prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, ?2, ?3, ?4)");
  if (!insert_chunk) return std::unexpected(DataError::database(insert_chunk.error()));
  auto count_chunks = db.prepare("SELECT count(*) FROM chunks WHERE document_id=?1");
  if (!count_chunks) return std::unexpected(DataError::database(count_chunks.error()));
  // Written only when it differs, so that importing unchanged files again writes nothing.
  auto update_stamp = db.prepare(
      "UPDATE documents SET file_size=?2, file_mtime_ns=?3 WHERE original_path=?1 AND "
      "(file_size IS NOT ?2 OR file_mtime_ns IS NOT ?3)");
  if (!update_stamp) return std::unexpected(DataError::database(update_stamp.error()));
  return Statements{std::move(*select_hash), std::move(*upsert), std::move(*select_id), std::move(*delete_chunks),
                    std::move(*insert_chunk), std::move(*count_chunks), std::move(*update_stamp)};
}

// Writes the document row and its passages in one transaction, and the source note with them:
// the note's bytes are written beside it before the commit and renamed over it after, so that
// a full disk found while writing either rolls the whole file back, and a failed commit leaves
// the old note in place. Returns the document id; `change` says what it did to the wiki's counts.
DataResult<std::int64_t> store_document(Writer::Change& change, bool replacing, Connection& db, Statements& s, const std::filesystem::path& root,
                                        const std::string& name, const std::string& path_text,
                                        const ExtractedDocument& document, std::optional<std::uint64_t> modified,
                                        const std::optional<FileStamp>& stamp,
                                        const std::vector<documents::Chunk>& passages, const std::string& note) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(DataError::database_or_disk(transaction.error()));
  s.upsert_document.reset();
  s.upsert_document.bind(1, std::string_view(name))
      .bind(2, std::string_view(path_text))
      .bind(3, std::string_view(document.hash))
      .bind(4, std::string_view(document.kind));
  if (modified) {
    s.upsert_document.bind(5, static_cast<std::int64_t>(*modified));
  } else {
    s.upsert_document.bind_null(5);
  }
  if (stamp) {
    s.upsert_document.bind(6, static_cast<std::int64_t>(stamp->size)).bind(7, stamp->mtime_ns);
  } else {
    s.upsert_document.bind_null(6).bind_null(7);
  }
  if (auto r = s.upsert_document.run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  s.select_id.reset();
  s.select_id.bind(1, std::string_view(path_text));
  auto row = s.select_id.step();
  if (!row) return std::unexpected(DataError::database_or_disk(row.error()));
  if (!*row) return std::unexpected(DataError::database("documento appena salvato non trovato"));
  const std::int64_t id = s.select_id.column_int64(0);
  s.select_id.reset();
  // The passages it replaces, for the wiki's count that the import's events carry.
  std::int64_t replaced = 0;
  if (replacing) {
    s.count_chunks.reset();
    s.count_chunks.bind(1, id);
    auto counted = s.count_chunks.step();
    if (!counted) return std::unexpected(DataError::database_or_disk(counted.error()));
    if (*counted) replaced = s.count_chunks.column_int64(0);
    s.count_chunks.reset();
  }
  s.delete_chunks.reset();
  s.delete_chunks.bind(1, id);
  if (auto r = s.delete_chunks.run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  for (const auto& passage : passages) {
    s.insert_chunk.reset();
    s.insert_chunk.bind(1, id).bind(4, std::string_view(passage.content));
    if (passage.page) {
      s.insert_chunk.bind(2, static_cast<std::int64_t>(*passage.page));
    } else {
      s.insert_chunk.bind_null(2);
    }
    if (passage.section) {
      s.insert_chunk.bind(3, std::string_view(*passage.section));
    } else {
      s.insert_chunk.bind_null(3);
    }
    if (auto r = s.insert_chunk.run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  }
  auto staged = files::StagedFile::write(source_note_path(root, id), note);
  if (!staged) return std::unexpected(DataError::io_or_disk(staged.error()));
  if (auto r = transaction->commit(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
  // The rows are in; a rename on the same folder needs no space. Should it fail all the same,
  // the note is missing, which the next import of the file mends (restore_missing_note).
  change.documents = replacing ? 0 : 1;
  change.chunks = std::int64_t(passages.size()) - replaced;
  if (auto renamed = staged->commit(); !renamed) return std::unexpected(DataError::io_or_disk(renamed.error()));
  return id;
}

DataResult<void> restore_missing_note(Statements& s, const std::filesystem::path& root, const std::string& path_text,
                                      const std::string& note_text) {
  s.select_id.reset();
  s.select_id.bind(1, std::string_view(path_text));
  auto row = s.select_id.step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return {};
  const std::int64_t id = s.select_id.column_int64(0);
  s.select_id.reset();
  struct stat st {};
  if (::stat(source_note_path(root, id).c_str(), &st) == 0 && st.st_size > 0) return {};
  if (auto note = files::write_whole(source_note_path(root, id), note_text); !note) {
    return std::unexpected(DataError::io_or_disk(note.error()));
  }
  return {};
}

// The stored hash of `file` when reading it again could end in a skip that needs nothing
// from a reader: the path is known and its source note is in place. A missing or empty note
// needs the passages to be written again, so that file is read in full. Any database
// trouble here only means "read it in full": the skip test after the extraction reports it.
std::optional<std::string> hash_worth_checking_first(Connection& db, std::optional<Statements>& statements,
                                                     const std::filesystem::path& root,
                                                     const std::filesystem::path& file) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(file, ec);
  if (ec) return std::nullopt;
  if (!statements) {
    auto prepared = prepare_statements(db);
    if (!prepared) return std::nullopt;
    statements.emplace(std::move(*prepared));
  }
  const std::string path_text = text::path_text(canonical);
  Statements& s = *statements;
  s.select_hash.reset();
  s.select_hash.bind(1, std::string_view(path_text));
  auto row = s.select_hash.step();
  std::optional<std::string> hash;
  if (row && *row) hash = s.select_hash.column_text(0);
  s.select_hash.reset();
  if (!hash) return std::nullopt;
  s.select_id.reset();
  s.select_id.bind(1, std::string_view(path_text));
  row = s.select_id.step();
  std::optional<std::int64_t> id;
  if (row && *row) id = s.select_id.column_int64(0);
  s.select_id.reset();
  struct stat st {};
  if (!id || ::stat(source_note_path(root, *id).c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
  return hash;
}


}  // namespace

void remove_stale_note_files(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root / "sources", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.find(".md.tmp-");
    if (!name.starts_with("source-") || mark == std::string::npos) continue;
    const std::string_view rest = std::string_view(name).substr(mark + 8);
    pid_t pid = 0;
    const auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc{} || pid <= 0 || after == rest.data() + rest.size() || *after != '-') continue;
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;  // another import may remove it at the same moment
    std::filesystem::remove(it->path(), ignored);
  }
}

DataResult<void> Writer::prepare() {
  if (statements_) return {};
  auto prepared = prepare_statements(db_);
  if (!prepared) return std::unexpected(prepared.error());
  statements_.emplace(std::move(*prepared));
  return {};
}

std::optional<std::string> Writer::hash_to_check(const std::filesystem::path& file) {
  if (options_.extractor) return std::nullopt;  // a test's reader replaces the whole extraction
  if (options_.read_again) return std::nullopt;  // nothing may be skipped
  return hash_worth_checking_first(db_, statements_, root_, file);
}

DataResult<Writer::Handled> Writer::handle(const std::filesystem::path& file, ReadOutcome& outcome,
                                           ImportResult& result, const std::stop_token& stop) {
  last_change_ = {};
  if (outcome.thrown) std::rethrow_exception(outcome.thrown);
  if (outcome.stopped) return Handled::not_reached;
  if (!outcome.extraction) {
    result.failed.push_back(text::path_text(file) + ": " + outcome.extraction.error());
    result.items.push_back({item_name(file), "failed", outcome.extraction.error()});
    return Handled::done;
  }
  const std::string path_text = text::path_text(outcome.canonical);
  const std::string name = item_name(outcome.canonical);
  if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
  Statements& s = *statements_;

  // Found unchanged before any reader ran, against the stored hash read when the file was
  // started. An earlier file of this import with the same canonical path may have stored
  // another hash since, or the note may have gone: then the file is read again in full.
  if (outcome.extraction->unchanged && hash_to_check(file) != outcome.extraction->document.hash) {
    outcome = read_file(file, context_, std::nullopt, stop);
    return handle(file, outcome, result, stop);
  }
  auto& document = outcome.extraction->document;
  bool unchanged = outcome.extraction->unchanged;
  bool stored_before = unchanged;
  if (!unchanged) {
    s.select_hash.reset();
    s.select_hash.bind(1, std::string_view(path_text));
    auto row = s.select_hash.step();
    if (!row) return std::unexpected(DataError::database_or_disk(row.error()));
    stored_before = *row;
    unchanged = *row && s.select_hash.column_text(0) == document.hash && !options_.read_again;
    s.select_hash.reset();
    // A process killed between a commit and its note leaves the note missing (a power
    // cut may leave it empty); the skipped file writes it now so that the wiki folder
    // matches the index again.
    if (unchanged) {
      if (auto restored = restore_missing_note(s, root_, path_text, outcome.note); !restored) {
        return std::unexpected(restored.error());
      }
    }
  }
  if (unchanged) {
    // The bytes are the stored ones but the size or time may not be (a file touched, copied
    // back, or stored before the stamps were kept): the next sync then passes over it unread.
    if (outcome.stamp) {
      s.update_stamp.reset();
      s.update_stamp.bind(1, std::string_view(path_text))
          .bind(2, static_cast<std::int64_t>(outcome.stamp->size))
          .bind(3, outcome.stamp->mtime_ns);
      if (auto r = s.update_stamp.run(); !r) return std::unexpected(DataError::database_or_disk(r.error()));
      s.update_stamp.reset();
    }
    ++result.skipped;
    result.items.push_back({name, "skipped", "Gi\xC3\xA0 presente e invariato"});
    return Handled::done;
  }

  auto id = store_document(last_change_, stored_before, db_, s, root_, name, path_text, document,
                           modified_epoch(outcome.canonical), outcome.stamp, outcome.passages, outcome.note);
  if (!id) return std::unexpected(id.error());
  ++result.imported;
  result.chunks += outcome.passages.size();
  const std::string count = std::to_string(outcome.passages.size());
  result.items.push_back({name, "imported",
                          document.used_ocr ? "Indicizzato con OCR \xC2\xB7 " + count + " passaggi"
                                             : "Indicizzato correttamente \xC2\xB7 " + count + " passaggi"});
  return Handled::done;
}

}  // namespace corvia::importer
