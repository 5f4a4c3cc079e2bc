#pragma once
// The body of "import_documents": remember the chosen paths as the wiki's sources (for the
// sync), walk them, read each file under a time limit, skip unchanged files by hash, store each
// file in one transaction with its size and modification time, write its source note, report
// progress, and return one item per file. An import waits for its turn on the wiki behind any
// import or sync of it running in this process (wiki_queue.hpp).
//
// Files are read ahead: reader threads extract, hash and cut the next files into passages
// (and render their notes) while the calling thread, the only one that touches the database,
// stores them one by one in the walk's order. What an import produces — rows, notes, items,
// events — is the same as when each file is read only after the one before it is stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "database/data_error.hpp"
#include "database/sqlite.hpp"
#include "documents/document.hpp"
#include "documents/document_error.hpp"
#include "util/json.hpp"

namespace corvia::importer {

using database::DataResult;

// One "import-progress" event. The first four keys are those of the first versions, kept with
// their meaning (processed == files_done, total == files_total) for readers that know only them.
struct ImportProgress {
  std::string phase;  // "scanning" (walking the folders) or "indexing"
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::string current_file;  // the writer's file; "" at the end or when unknown
  std::int64_t wiki_id = 0;
  std::uint64_t files_done = 0;   // stored, skipped or failed
  std::uint64_t files_total = 0;
  // In bytes of text imported (progress.hpp): the files handled, whole, and the pages their
  // readers have done of the files not yet handled. The total grows or shrinks as files
  // reveal what they hold (a PDF's pages, those that need OCR); 0 while scanning.
  double work_done = 0;
  double work_total = 0;
  // Pages done and pages of the current file, when it is a PDF whose reader has said.
  std::optional<std::uint64_t> current_page;
  std::optional<std::uint64_t> current_pages;
  // The wiki's documents and passages after the last stored file.
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
};

struct ImportItem {
  std::string name;
  std::string status;  // "imported", "skipped" or "failed"
  std::string message;
};

struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> failed;
  std::uint64_t chunks = 0;
  std::vector<ImportItem> items;
  // Files found but not handled because the import ended early.
  std::uint64_t not_reached = 0;
  // Why the import ended before its last file (stopped by the person, the disk full, the
  // wiki's database failing); none when every file was handled. What was stored stays, and
  // the items say what happened to each file before.
  std::optional<std::string> interrupted;
};

// The reasons an import ends early, as the report gives them.
inline constexpr const char* cancelled_message = "importazione interrotta dall'utente";
// A file moved or deleted between its reading and its storing.
inline constexpr const char* vanished_message = "il file è stato spostato o eliminato durante l'importazione";

[[nodiscard]] Json to_json(const ImportProgress& progress);
[[nodiscard]] Json to_json(const ImportItem& item);
[[nodiscard]] Json to_json(const ImportResult& result);

// The event payload for a progress call: "indexing", the counts and the file's name
// ("" for the last call or a name that is not valid UTF-8).
[[nodiscard]] ImportProgress indexing_progress(std::uint64_t processed, std::uint64_t total,
                                               const std::filesystem::path& current);

// Called before each file (processed = its 0-based position) and once at the end with an
// empty path and processed = the files handled (total, unless the import ended early).
using ProgressSink =
    std::function<void(std::uint64_t processed, std::uint64_t total, const std::filesystem::path& current)>;

// The import's events by work (progress.hpp), combined from the writer and the readers: the
// "scanning" event first, then "indexing" events at most one per ImportOptions::progress_interval
// while anything changes, and always the last one (current_file "", files_done = the files
// handled). One call at a time, from the import's thread or a thread of its own.
using ProgressEvents = std::function<void(const ImportProgress&)>;

using Extractor = std::function<std::expected<documents::ExtractedDocument, documents::DocumentError>(
    const std::filesystem::path&, std::stop_token)>;

// Bytes of passages and note texts read ahead but not yet stored, by default. A file is not
// started while the texts held, with documents::estimated_reader_memory as the first guess of
// what it holds (its size on disk for text; more for a workbook or a PDF, whose compressed
// parts decode to more), would pass this, unless it is the next file to store: a file larger than the cap still goes
// through, alone. Why 32 MiB: a file being read briefly holds about four times its size (its
// bytes, its text, its passages, its note) and a stored-to-be one about twice, so files read
// together under this cap stay near 200 MB, and a 100 MiB file alone, at about 300 MB, stays
// the peak: under 400 MB either way. It still leaves room for a thousand ordinary files (a
// PDF's text is tens of kilobytes) to be read while one long scan is recognised.
inline constexpr std::uint64_t default_read_ahead_bytes = 32ull << 20;

struct ImportOptions {
  // Measured for each file from the start of its reading.
  std::chrono::nanoseconds extraction_timeout = std::chrono::seconds(600);
  // Reads one file; the production reader unless a test chooses another.
  Extractor extractor;
  // False: one at a time, each file read on the calling thread after the one before it is
  // stored. The environment entry CORVIA_IMPORT_READERS=0 chooses this too (benchmarks).
  bool read_ahead = true;
  // Reader threads; 0: one per processor, or CORVIA_IMPORT_READERS=N when set.
  std::size_t readers = 0;
  std::uint64_t read_ahead_bytes = default_read_ahead_bytes;
  // Busy threads allowed at once (readers, the writer while it stores, the OCR helper's page
  // workers); 0: one per processor.
  std::size_t threads = 0;
  // Memory for the recognition engines and page images of every OCR helper the import runs at
  // once, together (each helper gets its share before it starts). 0: one worker's worth per
  // busy thread, at least 384 MiB and at most a quarter of the machine's memory. On a
  // two-processor machine that is 384 MiB: one scan recognised at a time on both processors,
  // and a whole import (with the texts read ahead) under 400 MB.
  std::uint64_t ocr_memory = 0;
  // A stop request ends the import at the next file (or while it waits for its turn on the
  // wiki, before anything is looked at): the file being stored is stored whole first, readers and the programs they started are stopped (process groups killed, their
  // temporary folders removed) before it returns, and the report so far comes back with
  // `interrupted` = cancelled_message and the files not reached counted.
  std::stop_token stop;
  // Every file is read and stored again, even when its bytes match the stored hash (a document
  // read again on request: the readers may have changed since).
  bool read_again = false;
  // Called by a reader right after a file's extraction, before its path is made canonical
  // (tests use it to move a file away between reading and storing).
  std::function<void(const std::filesystem::path&)> after_extraction;
  // The events by work; none when empty. The ProgressSink argument is called as before either way.
  ProgressEvents events;
  // Least time between two events (but the first and the last): about five a second, so that
  // no front end has to slow them down itself.
  std::chrono::milliseconds progress_interval{200};
};

[[nodiscard]] DataResult<ImportResult> import_documents_with_progress(const std::filesystem::path& registry_path,
                                                                      std::int64_t wiki_id,
                                                                      const std::vector<std::filesystem::path>& paths,
                                                                      const ProgressSink& progress,
                                                                      const ImportOptions& options = {});

// Reads document `document_id` of the wiki again from the path it was imported from, even when
// the file is unchanged, as an import of that one file (the same report, events and stop).
// A file that is no longer there, or is no longer a file, is the report's one failed item and
// the document stays as it was. DocumentNotFound when the wiki has no such document.
[[nodiscard]] DataResult<ImportResult> reread_document(const std::filesystem::path& registry_path,
                                                       std::int64_t wiki_id, std::int64_t document_id,
                                                       const ImportOptions& options = {});

// Runs the extractor on a thread of its own and waits at most `timeout`. On time-out the
// extraction is asked to stop (its child processes are killed) and left to finish alone;
// its late result is dropped. The error is the message recorded for the file.
[[nodiscard]] std::expected<documents::ExtractedDocument, std::string> extract_with_timeout(
    const std::filesystem::path& path, std::chrono::nanoseconds timeout, const Extractor& extractor = {});

// Whole seconds since 1970 of the file's last change (links followed); none when unknown
// or before 1970.
[[nodiscard]] std::optional<std::uint64_t> modified_epoch(const std::filesystem::path& path);

// A file's size and modification time (nanoseconds since 1970) as stored with its document:
// taken before its bytes are read, so that a change made while it is read shows at the next
// sync. The sync passes over a file whose stamp is the stored one without opening it.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a regular file (links followed); none for anything else.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// ---- For the sync, which reads and stores files as an import does ----

class ProgressMeter;

// The wiki's index opened for an import's writes: the schema brought up to date (so that
// `sources` and the file columns exist), the import's pragmas and merge width, the note files
// a killed import left swept away.
[[nodiscard]] DataResult<database::Connection> open_for_import(const std::filesystem::path& root);

// Reads and stores `files` in order exactly as an import does (reading ahead, the thread
// budget, the time limit, the skip test by hash, one transaction per file with its note),
// adding an item per file handled to `result`. `meter`, when given, hears file i as its step
// `first_step + i` (the caller has started it). Ends early as an import does, setting
// `interrupted`; `not_reached` is left to the caller. Call on the import's thread.
void import_files(database::Connection& db, const std::filesystem::path& root,
                  const std::vector<std::filesystem::path>& files, const ImportOptions& options,
                  ProgressMeter* meter, std::size_t first_step, ImportResult& result,
                  const ProgressSink& progress = {});

// Runs `work` on a thread of its own at the import's lower priority (its readers, its writer
// and the programs they start inherit it) and waits for its result; an exception is passed on.
template <typename Work>
auto on_import_thread(Work work) -> decltype(work());

namespace detail {
void run_on_import_thread(const std::function<void()>& body);
}

template <typename Work>
auto on_import_thread(Work work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  detail::run_on_import_thread([&] { result.emplace(work()); });
  return std::move(*result);
}

}  // namespace corvia::importer
