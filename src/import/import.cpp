#include "import/import.hpp"

#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/sources.hpp"
#include "database/wiki_folder.hpp"
#include "database/wiki_manage.hpp"
#include "documents/chunking.hpp"
#include "documents/discovery.hpp"
#include "documents/extract.hpp"
#include "import/extraction.hpp"
#include "import/progress.hpp"
#include "import/read_ahead.hpp"
#include "import/store.hpp"
#include "import/wiki_queue.hpp"
#include "system/priority.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::importer {

using database::Connection;
using database::DataError;
using database::SqlResult;
using documents::DocumentError;
using documents::ExtractedDocument;

namespace {

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// See ImportOptions::ocr_memory.
std::uint64_t default_ocr_memory(std::size_t threads) {
  std::uint64_t memory = std::uint64_t{threads} * ThreadBudget::ocr_worker_bytes;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) memory = std::min(memory, std::uint64_t(pages) * std::uint64_t(page_size) / 4);
  return std::max(memory, ThreadBudget::default_ocr_memory);
}

// CORVIA_IMPORT_READERS: a decimal number from 0 to 256, 0 meaning one file at a time.
std::optional<std::size_t> readers_from_environment() {
  const char* value = std::getenv("CORVIA_IMPORT_READERS");
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || count > 256) return std::nullopt;
  return count;
}

// A work figure as JSON: rounded to a tenth, and written as an integer when it is one.
Json work_number(double value) {
  const double tenths = std::round(std::max(value, 0.0) * 10) / 10;
  if (tenths == std::floor(tenths) && tenths < 9.0e15) return Json(static_cast<std::uint64_t>(tenths));
  return Json(tenths);
}

}  // namespace

Json to_json(const ImportProgress& p) {
  Json j = Json::object();
  j["wikiId"] = p.wiki_id;
  j["phase"] = p.phase;
  j["processed"] = p.processed;
  j["total"] = p.total;
  j["currentFile"] = p.current_file;
  j["filesDone"] = p.files_done;
  j["filesTotal"] = p.files_total;
  // Whole numbers of work are the usual case (bytes); a fraction stays a fraction.
  j["workDone"] = work_number(p.work_done);
  j["workTotal"] = work_number(p.work_total);
  j["currentPage"] = p.current_page ? Json(*p.current_page) : Json(nullptr);
  j["currentPages"] = p.current_pages ? Json(*p.current_pages) : Json(nullptr);
  j["documentCount"] = p.document_count;
  j["chunkCount"] = p.chunk_count;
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
  j["notReached"] = r.not_reached;
  j["interrupted"] = r.interrupted ? Json(*r.interrupted) : Json(nullptr);
  return j;
}

ImportProgress indexing_progress(std::uint64_t processed, std::uint64_t total, const std::filesystem::path& current) {
  ImportProgress progress;
  progress.phase = "indexing";
  progress.processed = progress.files_done = processed;
  progress.total = progress.files_total = total;
  progress.current_file = text::utf8_file_name(current).value_or("");
  return progress;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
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

namespace {

// Sets FTS5's automerge unless the index already has that value (setting it rewrites the
// index's configuration, which every reader then reloads).
SqlResult<void> use_merge_width(Connection& db, int width) {
  auto current = db.prepare("SELECT v FROM chunks_fts_config WHERE k='automerge'");
  if (!current) return std::unexpected(current.error());
  auto row = current->step();
  if (!row) return std::unexpected(row.error());
  if (*row && current->column_text(0) == std::to_string(width)) return {};
  current->reset();
  return db.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('automerge', " + std::to_string(width) + ")");
}

}  // namespace

DataResult<Connection> open_for_import(const std::filesystem::path& root) {
  auto db = Connection::open(root / database::kIndexDatabaseName);
  if (!db) return std::unexpected(DataError::database(db.error()));
  // A wiki made by an earlier version gains what the import writes into (`sources`, the
  // documents' file columns) before its first file.
  auto version = database::query_int64(*db, "PRAGMA user_version");
  if (!version) return std::unexpected(DataError::database(version.error()));
  if (*version < database::kWikiSchemaVersion) {
    if (auto migrated = database::initialize_wiki(*db); !migrated) return std::unexpected(migrated.error());
  }
  // In WAL mode NORMAL still survives a crash of the process; a power cut may lose the
  // last commits, which the next import redoes because unchanged files are skipped by hash.
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(DataError::database(r.error()));
  // Checkpoints every ~40 MB of log instead of SQLite's ~4 MB: the same index pages are then
  // copied back far less often. Measured on 2,000 small text files, one transaction each: the
  // writer's CPU time fell from 5.4-6.0 s to 4.8-5.0 s; a larger cache (32 MB) or memory-mapped
  // reads did not help (5.6-6.2 s). Durability is unchanged: a crash of the process loses
  // nothing committed, a power cut at most the last commits (as above).
  if (auto r = db->exec("PRAGMA wal_autocheckpoint=10000"); !r) return std::unexpected(DataError::database(r.error()));
  // FTS5 writes a segment per transaction (one per file here) and merges segments as they pile
  // up, 4 at a time by default; 8 at a time rewrites each passage less often. Measured on the
  // benchmark's text corpus (2,045 files, 215 MB), two runs each: 25.1 and 25.4 s instead of
  // 32.4 and 32.6 s. The setting is kept in the index; a search reads a few more segments,
  // which costs it microseconds.
  if (auto r = use_merge_width(*db, 8); !r) return std::unexpected(DataError::database(r.error()));
  remove_stale_note_files(root);
  return std::move(*db);
}

void import_files(Connection& db, const std::filesystem::path& root, const std::vector<std::filesystem::path>& files,
                  const ImportOptions& given, ProgressMeter* meter, std::size_t first_step, ImportResult& result,
                  const ProgressSink& progress) {
  ImportOptions options = given;
  if (options.read_ahead && options.readers == 0) {
    const auto from_environment = readers_from_environment();
    if (from_environment == 0u) options.read_ahead = false;
    options.readers = from_environment.value_or(processors());
  }
  const std::size_t threads = options.threads != 0 ? options.threads : processors();
  auto budget = ThreadBudget::make(threads, options.ocr_memory != 0 ? options.ocr_memory : default_ocr_memory(threads));
  if (!budget) {
    result.interrupted = DataError::io(budget.error()).message();
    return;
  }
  Stragglers stragglers;
  const ReadContext context{options, *budget, stragglers, meter};
  Writer writer(db, root, context);
  const std::uint64_t total = files.size();
  const std::size_t handled_before = result.items.size();
  // Handles file i; false when the import ends with it (stopped, or the store failed: then
  // the report says why and keeps every item so far).
  const auto handle = [&](std::uint64_t i, ReadOutcome& outcome, const std::stop_token& stop) {
    auto handled = writer.handle(files[i], outcome, result, stop);
    if (!handled) {
      result.interrupted = handled.error().message();
      return false;
    }
    if (*handled == Writer::Handled::not_reached) {
      result.interrupted = cancelled_message;
      return false;
    }
    if (meter) meter->handled(first_step + i, writer.last_change().documents, writer.last_change().chunks);
    return true;
  };
  if (!options.read_ahead) {
    for (std::uint64_t i = 0; i < total; ++i) {
      if (options.stop.stop_requested()) {
        result.interrupted = cancelled_message;
        break;
      }
      if (progress) progress(i, total, files[i]);
      if (meter) meter->writing(first_step + i);
      const BudgetToken token(budget->get(), options.stop);
      ReadOutcome outcome = read_file(files[i], context, writer.hash_to_check(files[i]), options.stop,
                                      meter ? meter->pages_of(first_step + i) : nullptr);
      if (!handle(i, outcome, options.stop)) break;
    }
  } else if (total > 0) {
    // Every stored hash is looked up before the readers start, since only this thread may
    // use the connection; the writer checks again before it trusts one.
    std::vector<std::optional<std::string>> stored_hashes(total);
    for (std::uint64_t i = 0; i < total; ++i) stored_hashes[i] = writer.hash_to_check(files[i]);
    ReadAhead readers(files, std::move(stored_hashes), options, options.readers, *budget, stragglers, meter,
                      first_step);
    const std::stop_token stop = readers.stop_token();
    for (std::uint64_t i = 0; i < total; ++i) {
      // A stop ends the import here, between files; the file being stored was stored whole.
      if (stop.stop_requested()) {
        result.interrupted = cancelled_message;
        break;
      }
      if (progress) progress(i, total, files[i]);
      if (meter) meter->writing(first_step + i);
      auto outcome = readers.take(i);
      if (!outcome) {
        result.interrupted = cancelled_message;
        break;
      }
      const std::uint64_t held = outcome->bytes;
      bool go_on = true;
      {
        // First in line: the readers' work ahead is worth nothing until this file is stored.
        const BudgetToken token(budget->get(), stop, ThreadBudget::Priority::urgent);
        go_on = handle(i, *outcome, stop);
      }
      // The passages and the note are no longer needed: free them before the next file.
      outcome.reset();
      readers.done(i, held);
      if (!go_on) break;
    }
    // Leaving the scope stops the readers and waits for them (and so for their extractions).
  }
  // Extractions given up on after their time limit were stopped; wait for them to be gone
  // (their programs killed, their folders removed) so that nothing of the import outlives it.
  stragglers.wait(stop_grace);
  if (progress) progress(result.items.size() - handled_before, total, {});
}

namespace {

// The paths an import was given that its walk takes, by their canonical paths: what the wiki
// remembers for the sync. A link given as such is not followed by the walk, so it is not
// remembered either; a folder reached through a linked parent is remembered where it is.
std::vector<database::Source> sources_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<database::Source> out;
  for (const auto& path : paths) {
    const auto kind = documents::given_path_kind(path);
    if (kind == documents::GivenPath::nothing) continue;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) continue;
    out.push_back({0, text::path_text(canonical),
                   kind == documents::GivenPath::folder ? database::SourceKind::folder : database::SourceKind::file});
  }
  return out;
}

// Files the person removed from the wiki stay out of a folder imported again; a file given by
// itself is wanted back, and leaves the list of the removed.
DataResult<void> leave_out_removed(Connection& db, const std::vector<std::filesystem::path>& given,
                                   std::vector<std::filesystem::path>& files) {
  auto removed = database::excluded_paths(db);
  if (!removed) return std::unexpected(removed.error());
  if (removed->empty()) return {};
  std::vector<std::string> wanted;
  for (const auto& source : sources_of(given)) {
    if (source.kind == database::SourceKind::file && removed->erase(source.path) > 0) wanted.push_back(source.path);
  }
  if (auto included = database::include_again(db, wanted); !included) return included;
  if (removed->empty()) return {};
  std::erase_if(files, [&](const std::filesystem::path& file) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(file, ec);
    return !ec && removed->contains(text::path_text(canonical));
  });
  return {};
}

DataResult<ImportResult> run_import(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                    const std::vector<std::filesystem::path>& paths, const ProgressSink& progress,
                                    const ImportOptions& options) {
  auto root = database::wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  // Behind any import or sync of the same wiki that runs already; a stop while waiting ends it
  // before anything was looked at.
  ImportResult result;
  const auto turn = wiki_queue().wait(wiki_queue_key(*root), options.stop);
  if (!turn) {
    result.interrupted = cancelled_message;
    if (options.events) {
      ProgressMeter meter(wiki_id, options.events, options.progress_interval);
      meter.finish(0);
    }
    if (progress) progress(0, 0, {});
    return result;
  }
  auto db = open_for_import(*root);
  if (!db) return std::unexpected(db.error());
  // What it was given is remembered before the first file, so that a sync completes an
  // import that was stopped, as importing the same paths again would.
  if (auto remembered = database::remember_sources(*db, sources_of(paths)); !remembered) {
    return std::unexpected(remembered.error());
  }

  // The events by work. Declared before the readers, so that it outlives them.
  std::optional<ProgressMeter> meter;
  if (options.events) {
    meter.emplace(wiki_id, options.events, options.progress_interval);
    // The counts the events start from; each stored file then adds its own.
    const auto documents = database::query_int64(*db, "SELECT count(*) FROM documents");
    const auto chunks = database::query_int64(*db, "SELECT count(*) FROM chunks");
    meter->scanning(std::uint64_t(std::max<std::int64_t>(0, documents.value_or(0))),
                    std::uint64_t(std::max<std::int64_t>(0, chunks.value_or(0))));
  }
  auto files = documents::collect_supported_files(paths);
  if (auto kept = leave_out_removed(*db, paths, files); !kept) return std::unexpected(kept.error());
  const std::uint64_t total = files.size();
  if (meter) meter->start(files);
  import_files(*db, *root, files, options, meter ? &*meter : nullptr, 0, result, progress);
  result.not_reached = total - result.items.size();
  if (meter) meter->finish(result.items.size());
  return result;
}

}  // namespace

namespace detail {

void run_on_import_thread(const std::function<void()>& body) {
  std::exception_ptr thrown;
  std::thread worker([&] {
    name_thread("importazione");
    system::lower_thread_priority();
    try {
      body();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace detail

// The import runs on a thread of its own at a lower priority: its readers, its writer and the
// programs they start inherit it, so the window keeps its processor while every other one
// reads and recognises (measured by bench-window's import journey). The calling thread, a
// pool's or the command line's, keeps its own priority and only waits.
DataResult<ImportResult> import_documents_with_progress(const std::filesystem::path& registry_path,
                                                        std::int64_t wiki_id,
                                                        const std::vector<std::filesystem::path>& paths,
                                                        const ProgressSink& progress, const ImportOptions& given) {
  return on_import_thread([&] { return run_import(registry_path, wiki_id, paths, progress, given); });
}

DataResult<ImportResult> reread_document(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                         std::int64_t document_id, const ImportOptions& given) {
  auto root = database::wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  auto path = database::document_source_path(*root, document_id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Nothing to read: an import of the path would find no file and say nothing about it.
    const bool gone = ::stat(path->c_str(), &st) != 0;
    const std::string shown = text::path_text(*path);
    const std::string message = gone ? "il file non si trova pi\xC3\xB9 in \xC2\xAB" + shown + "\xC2\xBB"
                                     : "\xC2\xAB" + shown + "\xC2\xBB non \xC3\xA8 pi\xC3\xB9 un file";
    ImportResult result;
    result.failed.push_back(shown + ": " + message);
    result.items.push_back({text::utf8_file_name(*path).value_or("documento"), "failed", message});
    return result;
  }
  ImportOptions options = given;
  options.read_again = true;
  return import_documents_with_progress(registry_path, wiki_id, {*path}, {}, options);
}

}  // namespace corvia::importer
