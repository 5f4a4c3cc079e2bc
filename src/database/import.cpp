#include "database/import.hpp"

#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/wiki_folder.hpp"
#include "documents/chunking.hpp"
#include "documents/discovery.hpp"
#include "documents/extract.hpp"
#include "documents/thread_budget.hpp"
#include "util/files.hpp"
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

// Named threads show up by name in a debugger and in the import benchmark's report.
void name_thread(const char* name) {
#ifdef __linux__
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

// The one-message channel between an extraction thread and the reader that waits for it.
// Shared, so an abandoned thread can still deliver into it after the import has moved on.
struct Channel {
  std::mutex mutex;
  std::condition_variable_any ready;
  bool finished = false;
  std::optional<std::expected<Extraction, DocumentError>> result;
};

// How long a stopped import waits for an extraction to end (its programs killed, its temporary
// folder removed) before leaving it behind. Readers look at their stop token between steps and
// child processes are killed within a tenth of a second, so this is only reached by a library
// call that does not look at it.
constexpr auto stop_grace = std::chrono::seconds(10);

// Runs `job` on a thread of its own and waits at most `timeout` (see extract_with_timeout).
// When `import_stop` is requested first, the extraction is asked to stop and waited for (up
// to stop_grace), so that no program of it outlives the import.
std::expected<Extraction, std::string> run_with_timeout(const std::filesystem::path& path,
                                                        std::chrono::nanoseconds timeout, ExtractionJob job,
                                                        std::stop_token import_stop = {}) {
  auto channel = std::make_shared<Channel>();
  std::stop_source stop;
  try {
    std::thread([channel, job = std::move(job), path, token = stop.get_token()]() mutable {
      name_thread("estrazione");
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
  if (!channel->ready.wait_for(lock, import_stop, timeout, [&] { return channel->finished; })) {
    // Abandoned: ask it to stop so that it does not keep using the machine.
    stop.request_stop();
    if (import_stop.stop_requested()) {
      channel->ready.wait_for(lock, stop_grace, [&] { return channel->finished; });
      return std::unexpected(DocumentError::stopped().message());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return std::unexpected("estrazione interrotta dopo " + std::to_string(seconds) + " secondi");
  }
  if (!channel->result) return std::unexpected(std::string("estrazione interrotta in modo imprevisto"));
  if (!*channel->result) return std::unexpected(channel->result->error().message());
  return std::move(**channel->result);
}

// The production reader in two halves: the bytes and their hash first, and the reader for
// the kind (PDF chain, OCR, workbook) only when the hash differs from `stored_hash`.
ExtractionJob hash_first_job(std::optional<std::string> stored_hash, documents::ThreadBudget* budget) {
  return [stored_hash = std::move(stored_hash), budget](const std::filesystem::path& path, std::stop_token stop)
             -> std::expected<Extraction, DocumentError> {
    auto content = documents::read_document(path, stop);
    if (!content) return std::unexpected(std::move(content.error()));
    if (stored_hash && content->hash == *stored_hash) {
      Extraction unchanged;
      unchanged.document.hash = std::move(content->hash);
      unchanged.unchanged = true;
      return unchanged;
    }
    auto document = documents::extract_content(path, std::move(*content), std::move(stop), budget);
    if (!document) return std::unexpected(std::move(document.error()));
    return Extraction{std::move(*document), false};
  };
}

// A test's reader, which replaces the whole extraction.
ExtractionJob whole_job(const Extractor& extractor) {
  return [extractor](const std::filesystem::path& p, std::stop_token t) -> std::expected<Extraction, DocumentError> {
    auto d = extractor(p, std::move(t));
    if (!d) return std::unexpected(std::move(d.error()));
    return Extraction{std::move(*d), false};
  };
}

// Everything about one file that can be done away from the database: what a reader hands
// to the writer.
struct ReadOutcome {
  std::expected<Extraction, std::string> extraction = std::unexpected(std::string());
  std::filesystem::path canonical;
  std::error_code canonical_error;
  std::vector<documents::Chunk> passages;
  std::string note;         // the source note's text, for a document that may be stored
  std::uint64_t bytes = 0;  // held by passages and note until the file is stored
  std::exception_ptr thrown;  // out of memory while cutting; the writer throws it again
};

// Reads `file` under the time limit, makes its path canonical, cuts it into passages and
// renders its note. `stored_hash` lets an unchanged file skip its reader (see
// hash_worth_checking_first).
ReadOutcome read_file(const std::filesystem::path& file, const ImportOptions& options,
                      std::optional<std::string> stored_hash, documents::ThreadBudget* budget,
                      const std::stop_token& import_stop) {
  ReadOutcome out;
  try {
    out.extraction = run_with_timeout(file, options.extraction_timeout,
                                      options.extractor ? whole_job(options.extractor)
                                                        : hash_first_job(std::move(stored_hash), budget),
                                      import_stop);
    if (!out.extraction) return out;
    out.canonical = std::filesystem::canonical(file, out.canonical_error);
    if (out.canonical_error || out.extraction->unchanged) return out;
    auto& document = out.extraction->document;
    out.passages = documents::chunks(document);
    // The passages hold the text from here on; dropping the pages keeps the peak memory of
    // a 100 MB file near twice its size.
    std::vector<documents::ExtractedPage>().swap(document.pages);
    out.note = source_note_text(out.canonical, document.hash, out.passages);
    out.bytes = out.note.size();
    for (const auto& passage : out.passages) out.bytes += passage.content.size() + passage.section.value_or("").size();
  } catch (...) {
    out.thrown = std::current_exception();
  }
  return out;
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


// Note files left by an import that was killed between writing a note's temporary file and
// renaming it: "source-<id>.md.tmp-<pid>-<n>", removed once process <pid> is gone. Files of
// a process that still runs (another import, this one) stay: it may be about to rename them.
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

// Reader threads that work ahead of the writer. They take files in the walk's order, each
// under a token of the budget, and leave each outcome in its slot; the writer takes the slots
// in order. A file is started only when it is the next to store or when the bytes held
// (outcomes waiting, plus the size on disk of files being read) leave room for its size.
class ReadAhead {
 public:
  ReadAhead(const std::vector<std::filesystem::path>& files, std::vector<std::optional<std::string>> stored_hashes,
            const ImportOptions& options, std::size_t readers, documents::ThreadBudget* budget)
      : files_(files),
        stored_hashes_(std::move(stored_hashes)),
        options_(options),
        budget_(budget),
        outcomes_(files.size()),
        guesses_(files.size(), 0),
        link_(options.stop, [this] { stop_.request_stop(); }) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      struct stat st {};
      if (::stat(files_[i].c_str(), &st) == 0 && st.st_size > 0) guesses_[i] = static_cast<std::uint64_t>(st.st_size);
    }
    readers = std::clamp<std::size_t>(readers, 1, std::max<std::size_t>(files_.size(), 1));
    for (std::size_t r = 0; r < readers; ++r) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) throw;  // not a single reader: the import cannot go on
        break;
      }
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the readers and waits for them, and so for the extractions they wait on.
  ~ReadAhead() {
    stop_.request_stop();
    for (auto& thread : threads_) thread.join();
  }

  // File i's outcome, once read; files are taken in order. Nothing once stopped.
  std::optional<ReadOutcome> take(std::size_t i) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop_.get_token(), [&] { return outcomes_[i].has_value(); })) return std::nullopt;
    ReadOutcome outcome = std::move(*outcomes_[i]);
    outcomes_[i].reset();
    return outcome;
  }

  // File i is stored (or skipped or failed): its texts are no longer held.
  void done(std::size_t i, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    next_to_store_ = i + 1;
    changed_.notify_all();
  }

  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  bool may_start(std::size_t j) const {
    return j == next_to_store_ || held_ + guesses_[j] <= options_.read_ahead_bytes;
  }

  void work() {
    name_thread("lettore");
    const std::stop_token stop = stop_.get_token();
    for (;;) {
      std::size_t j = 0;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return next_to_claim_ >= files_.size() || may_start(next_to_claim_); })) {
          return;
        }
        if (next_to_claim_ >= files_.size()) return;
        j = next_to_claim_++;
        held_ += guesses_[j];
      }
      ReadOutcome outcome;
      {
        const documents::BudgetToken token(budget_, stop);
        if (stop.stop_requested()) return;
        outcome = read_file(files_[j], options_, std::move(stored_hashes_[j]), budget_, stop);
      }
      std::lock_guard lock(mutex_);
      held_ = held_ - std::min(held_, guesses_[j]) + outcome.bytes;
      outcomes_[j] = std::move(outcome);
      changed_.notify_all();
    }
  }

  const std::vector<std::filesystem::path>& files_;
  std::vector<std::optional<std::string>> stored_hashes_;
  const ImportOptions& options_;
  documents::ThreadBudget* budget_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::optional<ReadOutcome>> outcomes_;
  std::vector<std::uint64_t> guesses_;
  std::size_t next_to_claim_ = 0;
  std::size_t next_to_store_ = 0;
  std::uint64_t held_ = 0;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> link_;
  std::vector<std::thread> threads_;
};

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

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

DataError stopped_error() { return DataError::io(std::string("importazione annullata")); }

// The writer's side: the skip test, the transaction and the note for one file read by
// read_file, in the walk's order. An error ends the import.
class Writer {
 public:
  Writer(Connection& db, const std::filesystem::path& root, const ImportOptions& options,
         documents::ThreadBudget* budget)
      : db_(db), root_(root), options_(options), budget_(budget) {}

  DataResult<void> prepare() {
    if (statements_) return {};
    auto prepared = prepare_statements(db_);
    if (!prepared) return std::unexpected(prepared.error());
    statements_.emplace(std::move(*prepared));
    return {};
  }

  // The stored hash to compare a file's bytes with before any reader runs.
  std::optional<std::string> hash_to_check(const std::filesystem::path& file) {
    if (options_.extractor) return std::nullopt;  // a test's reader replaces the whole extraction
    return hash_worth_checking_first(db_, statements_, root_, file);
  }

  DataResult<void> handle(const std::filesystem::path& file, ReadOutcome& outcome, ImportResult& result,
                          const std::stop_token& stop) {
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    if (!outcome.extraction) {
      result.failed.push_back(text::path_text(file) + ": " + outcome.extraction.error());
      result.items.push_back({item_name(file), "failed", outcome.extraction.error()});
      return {};
    }
    if (outcome.canonical_error) return std::unexpected(DataError::io(outcome.canonical_error));
    const std::string path_text = text::path_text(outcome.canonical);
    const std::string name = item_name(outcome.canonical);
    if (auto prepared = prepare(); !prepared) return prepared;
    Statements& s = *statements_;

    // Found unchanged before any reader ran, against the stored hash read when the file was
    // started. An earlier file of this import with the same canonical path may have stored
    // another hash since, or the note may have gone: then the file is read again in full.
    if (outcome.extraction->unchanged && hash_to_check(file) != outcome.extraction->document.hash) {
      outcome = read_file(file, options_, std::nullopt, budget_, stop);
      return handle(file, outcome, result, stop);
    }
    auto& document = outcome.extraction->document;
    bool unchanged = outcome.extraction->unchanged;
    if (!unchanged) {
      s.select_hash.reset();
      s.select_hash.bind(1, std::string_view(path_text));
      auto row = s.select_hash.step();
      if (!row) return std::unexpected(DataError::database(row.error()));
      unchanged = *row && s.select_hash.column_text(0) == document.hash;
      s.select_hash.reset();
      // A process killed between a commit and its note leaves the note missing (a power
      // cut may leave it empty); the skipped file writes it now so that the wiki folder
      // matches the index again.
      if (unchanged) {
        if (auto restored = restore_missing_note(s, root_, path_text, outcome.note); !restored) return restored;
      }
    }
    if (unchanged) {
      ++result.skipped;
      result.items.push_back({name, "skipped", "Gi\xC3\xA0 presente e invariato"});
      return {};
    }

    auto id = store_document(db_, s, name, path_text, document, modified_epoch(outcome.canonical), outcome.passages);
    if (!id) return std::unexpected(id.error());
    if (auto note = files::write_whole(source_note_path(root_, *id), outcome.note); !note) {
      return std::unexpected(DataError::io(note.error()));
    }
    ++result.imported;
    result.chunks += outcome.passages.size();
    const std::string count = std::to_string(outcome.passages.size());
    result.items.push_back({name, "imported",
                            document.used_ocr ? "Indicizzato con OCR \xC2\xB7 " + count + " passaggi"
                                               : "Indicizzato correttamente \xC2\xB7 " + count + " passaggi"});
    return {};
  }

 private:
  Connection& db_;
  const std::filesystem::path& root_;
  const ImportOptions& options_;
  documents::ThreadBudget* budget_;
  std::optional<Statements> statements_;
};

}  // namespace

DataResult<ImportResult> import_documents_with_progress(const std::filesystem::path& registry_path,
                                                        std::int64_t wiki_id,
                                                        const std::vector<std::filesystem::path>& paths,
                                                        const ProgressSink& progress, const ImportOptions& given) {
  auto root = wiki_root(registry_path, wiki_id);
  if (!root) return std::unexpected(root.error());
  auto db = Connection::open(*root / kIndexDatabaseName);
  if (!db) return std::unexpected(DataError::database(db.error()));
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
  remove_stale_note_files(*root);

  ImportOptions options = given;
  if (options.read_ahead && options.readers == 0) {
    const auto from_environment = readers_from_environment();
    if (from_environment == 0u) options.read_ahead = false;
    options.readers = from_environment.value_or(processors());
  }
  auto budget = documents::ThreadBudget::make(options.threads != 0 ? options.threads : processors());
  if (!budget) return std::unexpected(DataError::io(budget.error()));
  Writer writer(*db, *root, options, budget->get());

  const auto files = documents::collect_supported_files(paths);
  const std::uint64_t total = files.size();
  ImportResult result;
  if (!options.read_ahead) {
    for (std::uint64_t i = 0; i < total; ++i) {
      if (options.stop.stop_requested()) return std::unexpected(stopped_error());
      if (progress) progress(i, total, files[i]);
      const documents::BudgetToken token(budget->get(), options.stop);
      ReadOutcome outcome = read_file(files[i], options, writer.hash_to_check(files[i]), budget->get(), options.stop);
      if (options.stop.stop_requested()) return std::unexpected(stopped_error());
      if (auto handled = writer.handle(files[i], outcome, result, options.stop); !handled) {
        return std::unexpected(handled.error());
      }
    }
  } else if (total > 0) {
    // Every stored hash is looked up before the readers start, since only this thread may
    // use the connection; the writer checks again before it trusts one.
    std::vector<std::optional<std::string>> stored_hashes(total);
    for (std::uint64_t i = 0; i < total; ++i) stored_hashes[i] = writer.hash_to_check(files[i]);
    ReadAhead readers(files, std::move(stored_hashes), options, options.readers, budget->get());
    const std::stop_token stop = readers.stop_token();
    for (std::uint64_t i = 0; i < total; ++i) {
      if (progress) progress(i, total, files[i]);
      auto outcome = readers.take(i);
      if (!outcome) return std::unexpected(stopped_error());
      const std::uint64_t held = outcome->bytes;
      {
        // First in line: the readers' work ahead is worth nothing until this file is stored.
        const documents::BudgetToken token(budget->get(), stop, documents::ThreadBudget::Priority::urgent);
        if (stop.stop_requested()) return std::unexpected(stopped_error());
        if (auto handled = writer.handle(files[i], *outcome, result, stop); !handled) {
          return std::unexpected(handled.error());
        }
      }
      // The passages and the note are no longer needed: free them before the next file.
      outcome.reset();
      readers.done(i, held);
    }
  }
  if (progress) progress(total, total, {});
  return result;
}

}  // namespace corvia::database
