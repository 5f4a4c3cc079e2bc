#include "database/import.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/wiki_folder.hpp"
#include "documents/chunking.hpp"
#include "documents/discovery.hpp"
#include "documents/extract.hpp"
#include "util/text.hpp"

namespace corvia::database {
namespace {

using documents::DocumentError;
using documents::ExtractedDocument;

std::string item_name(const std::filesystem::path& path) {
  return text::utf8_file_name(path).value_or("documento");
}

// What an extraction thread hands back: the document, or only the news that the file's
// bytes still have the stored hash (then no reader ran and `document` holds just the hash).
struct Extraction {
  ExtractedDocument document;
  bool unchanged = false;
};
using ExtractionJob =
    std::function<std::expected<Extraction, DocumentError>(const std::filesystem::path&, std::stop_token)>;

// The one-message channel between an extraction thread and the import. Shared, so an
// abandoned thread can still deliver into it after the import has moved on.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  bool finished = false;
  std::optional<std::expected<Extraction, DocumentError>> result;
};

// Runs `job` on a thread of its own and waits at most `timeout` (see extract_with_timeout).
std::expected<Extraction, std::string> run_with_timeout(const std::filesystem::path& path,
                                                        std::chrono::nanoseconds timeout, ExtractionJob job) {
  auto channel = std::make_shared<Channel>();
  std::stop_source stop;
  try {
    std::thread([channel, job = std::move(job), path, token = stop.get_token()]() mutable {
      std::optional<std::expected<Extraction, DocumentError>> result;
      try {
        result = job(path, token);
      } catch (...) {
        // Ends without an answer; the waiting side reports it.
      }
      std::lock_guard lock(channel->mutex);
      channel->result = std::move(result);
      channel->finished = true;
      channel->ready.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("impossibile avviare l'estrazione: " + std::string(e.what()));
  }
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_for(lock, timeout, [&] { return channel->finished; })) {
    // Abandoned: ask it to stop so that it does not keep using the machine.
    stop.request_stop();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return std::unexpected("estrazione interrotta dopo " + std::to_string(seconds) + " secondi");
  }
  if (!channel->result) return std::unexpected(std::string("estrazione interrotta in modo imprevisto"));
  if (!*channel->result) return std::unexpected(channel->result->error().message());
  return std::move(**channel->result);
}

// The production reader in two halves: the bytes and their hash first, and the reader for
// the kind (PDF chain, OCR, workbook) only when the hash differs from `stored_hash`.
ExtractionJob hash_first_job(std::optional<std::string> stored_hash) {
  return [stored_hash = std::move(stored_hash)](const std::filesystem::path& path,
                                                std::stop_token stop) -> std::expected<Extraction, DocumentError> {
    auto content = documents::read_document(path, stop);
    if (!content) return std::unexpected(std::move(content.error()));
    if (stored_hash && content->hash == *stored_hash) {
      Extraction unchanged;
      unchanged.document.hash = std::move(content->hash);
      unchanged.unchanged = true;
      return unchanged;
    }
    auto document = documents::extract_content(path, std::move(*content), std::move(stop));
    if (!document) return std::unexpected(std::move(document.error()));
    return Extraction{std::move(*document), false};
  };
}

// The statements of one import, prepared once and reused for every file.
struct Statements {
  Statement select_hash;
  Statement upsert_document;
  Statement select_id;
  Statement delete_chunks;
  Statement insert_chunk;
};

DataResult<Statements> prepare_statements(Connection& db) {
  auto select_hash = db.prepare("SELECT hash FROM documents WHERE original_path=?1");
  if (!select_hash) return std::unexpected(DataError::database(select_hash.error()));
  auto upsert = db.prepare(
      "INSERT INTO documents(name, original_path, hash, kind, modified_at) VALUES(?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(original_path) DO UPDATE SET hash=excluded.hash, kind=excluded.kind, "
      "imported_at=CURRENT_TIMESTAMP, modified_at=excluded.modified_at");
  if (!upsert) return std::unexpected(DataError::database(upsert.error()));
  auto select_id = db.prepare("SELECT id FROM documents WHERE original_path=?1");
  if (!select_id) return std::unexpected(DataError::database(select_id.error()));
  auto delete_chunks = db.prepare("DELETE FROM chunks WHERE document_id=?1");
  if (!delete_chunks) return std::unexpected(DataError::database(delete_chunks.error()));
  auto insert_chunk = db.prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, ?2, ?3, ?4)");
  if (!insert_chunk) return std::unexpected(DataError::database(insert_chunk.error()));
  return Statements{std::move(*select_hash), std::move(*upsert), std::move(*select_id), std::move(*delete_chunks),
                    std::move(*insert_chunk)};
}

// Writes the document row and its passages in one transaction; returns the document id.
DataResult<std::int64_t> store_document(Connection& db, Statements& s, const std::string& name,
                                        const std::string& path_text, const ExtractedDocument& document,
                                        std::optional<std::uint64_t> modified,
                                        const std::vector<documents::Chunk>& passages) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(DataError::database(transaction.error()));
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
  if (auto r = s.upsert_document.run(); !r) return std::unexpected(DataError::database(r.error()));
  s.select_id.reset();
  s.select_id.bind(1, std::string_view(path_text));
  auto row = s.select_id.step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return std::unexpected(DataError::database("documento appena salvato non trovato"));
  const std::int64_t id = s.select_id.column_int64(0);
  s.select_id.reset();
  s.delete_chunks.reset();
  s.delete_chunks.bind(1, id);
  if (auto r = s.delete_chunks.run(); !r) return std::unexpected(DataError::database(r.error()));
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
    if (auto r = s.insert_chunk.run(); !r) return std::unexpected(DataError::database(r.error()));
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(DataError::database(r.error()));
  return id;
}

DataResult<void> restore_missing_note(Statements& s, const std::filesystem::path& root, const std::string& path_text,
                                      const std::filesystem::path& canonical, const ExtractedDocument& document) {
  s.select_id.reset();
  s.select_id.bind(1, std::string_view(path_text));
  auto row = s.select_id.step();
  if (!row) return std::unexpected(DataError::database(row.error()));
  if (!*row) return {};
  const std::int64_t id = s.select_id.column_int64(0);
  s.select_id.reset();
  struct stat st {};
  if (::stat(source_note_path(root, id).c_str(), &st) == 0 && st.st_size > 0) return {};
  if (auto note = write_source_note(root, id, canonical, document.hash, documents::chunks(document)); !note) {
    return std::unexpected(DataError::io(note.error()));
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

Json to_json(const ImportProgress& p) {
  Json j = Json::object();
  j["phase"] = p.phase;
  j["processed"] = p.processed;
  j["total"] = p.total;
  j["currentFile"] = p.current_file;
  return j;
}

Json to_json(const ImportItem& item) {
  Json j = Json::object();
  j["name"] = item.name;
  j["status"] = item.status;
  j["message"] = item.message;
  return j;
}

Json to_json(const ImportResult& r) {
  Json j = Json::object();
  j["imported"] = r.imported;
  j["skipped"] = r.skipped;
  j["failed"] = r.failed;
  j["chunks"] = r.chunks;
  Json items = Json::array();
  for (const auto& item : r.items) items.push_back(to_json(item));
  j["items"] = std::move(items);
  return j;
}

ImportProgress indexing_progress(std::uint64_t processed, std::uint64_t total, const std::filesystem::path& current) {
  return ImportProgress{"indexing", processed, total, text::utf8_file_name(current).value_or("")};
}

std::optional<std::uint64_t> modified_epoch(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::expected<ExtractedDocument, std::string> extract_with_timeout(const std::filesystem::path& path,
                                                                   std::chrono::nanoseconds timeout,
                                                                   const Extractor& extractor) {
  Extractor run = extractor ? extractor : Extractor([](const std::filesystem::path& p, std::stop_token t) {
    return documents::extract(p, std::move(t));
  });
  auto outcome = run_with_timeout(path, timeout, [run = std::move(run)](const std::filesystem::path& p, std::stop_token t)
                                                     -> std::expected<Extraction, DocumentError> {
    auto document = run(p, std::move(t));
    if (!document) return std::unexpected(std::move(document.error()));
    return Extraction{std::move(*document), false};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->document);
}

DataResult<ImportResult> import_documents_with_progress(const std::filesystem::path& registry_path,
                                                        std::int64_t wiki_id,
                                                        const std::vector<std::filesystem::path>& paths,
                                                        const ProgressSink& progress, const ImportOptions& options) {
  auto root = wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  auto db = Connection::open(*root / kIndexDatabaseName);
  if (!db) return std::unexpected(DataError::database(db.error()));
  // In WAL mode NORMAL still survives a crash of the process; a power cut may lose the
  // last commits, which the next import redoes because unchanged files are skipped by hash.
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(DataError::database(r.error()));
  std::optional<Statements> statements;

  const auto files = documents::collect_supported_files(paths);
  const std::uint64_t total = files.size();
  ImportResult result;
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto& file = files[i];
    if (progress) progress(i, total, file);
    // A test's reader replaces the whole extraction; the production one checks the hash of
    // the bytes before any reader runs, so an unchanged scan is not recognised again.
    auto outcome =
        options.extractor
            ? run_with_timeout(file, options.extraction_timeout,
                               [&extractor = options.extractor](const std::filesystem::path& p, std::stop_token t)
                                   -> std::expected<Extraction, DocumentError> {
                                 auto d = extractor(p, std::move(t));
                                 if (!d) return std::unexpected(std::move(d.error()));
                                 return Extraction{std::move(*d), false};
                               })
            : run_with_timeout(file, options.extraction_timeout,
                               hash_first_job(hash_worth_checking_first(*db, statements, *root, file)));
    if (!outcome) {
      result.failed.push_back(text::path_text(file) + ": " + outcome.error());
      result.items.push_back({item_name(file), "failed", outcome.error()});
      continue;
    }
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(file, ec);
    if (ec) return std::unexpected(DataError::io(ec));
    const std::string path_text = text::path_text(canonical);
    const std::string name = item_name(canonical);

    if (!statements) {
      auto prepared = prepare_statements(*db);
      if (!prepared) return std::unexpected(prepared.error());
      statements.emplace(std::move(*prepared));
    }
    auto& document = outcome->document;
    // Found unchanged before any reader ran (its note was in place), or by the hash now.
    bool unchanged = outcome->unchanged;
    if (!unchanged) {
      statements->select_hash.reset();
      statements->select_hash.bind(1, std::string_view(path_text));
      auto row = statements->select_hash.step();
      if (!row) return std::unexpected(DataError::database(row.error()));
      unchanged = *row && statements->select_hash.column_text(0) == document.hash;
      statements->select_hash.reset();
      // A process killed between a commit and its note leaves the note missing (a power
      // cut may leave it empty); the skipped file writes it now so that the wiki folder
      // matches the index again.
      if (unchanged) {
        if (auto restored = restore_missing_note(*statements, *root, path_text, canonical, document); !restored) {
          return std::unexpected(restored.error());
        }
      }
    }
    if (unchanged) {
      ++result.skipped;
      result.items.push_back({name, "skipped", "Gi\xC3\xA0 presente e invariato"});
      continue;
    }

    const auto passages = documents::chunks(document);
    // The passages hold the text from here on; dropping the pages keeps the peak memory of
    // a 100 MB file near twice its size.
    std::vector<documents::ExtractedPage>().swap(document.pages);
    auto id = store_document(*db, *statements, name, path_text, document, modified_epoch(canonical), passages);
    if (!id) return std::unexpected(id.error());
    if (auto note = write_source_note(*root, *id, canonical, document.hash, passages); !note) {
      return std::unexpected(DataError::io(note.error()));
    }
    ++result.imported;
    result.chunks += passages.size();
    const std::string count = std::to_string(passages.size());
    result.items.push_back({name, "imported",
                            document.used_ocr ? "Indicizzato con OCR \xC2\xB7 " + count + " passaggi"
                                               : "Indicizzato correttamente \xC2\xB7 " + count + " passaggi"});
  }
  if (progress) progress(total, total, {});
  return result;
}

}  // namespace corvia::database
