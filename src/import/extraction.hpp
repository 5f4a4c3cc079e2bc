#pragma once
// Reading one file for an import, away from the database: the extraction on a thread of its
// own under the time limit, then the canonical path, the passages and the note's text. What a
// reader hands to the writer is a ReadOutcome.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "documents/chunking.hpp"
#include "documents/document.hpp"
#include "documents/document_error.hpp"
#include "documents/page_progress.hpp"
#include "import/import.hpp"
#include "import/progress.hpp"
#include "import/thread_budget.hpp"

namespace corvia::importer {

using documents::DocumentError;
using documents::ExtractedDocument;

// What an extraction thread hands back: the document, or only the news that the file's
// bytes still have the stored hash (then no reader ran and `document` holds just the hash).
struct Extraction {
  ExtractedDocument document;
  bool unchanged = false;
};
using ExtractionJob =
    std::function<std::expected<Extraction, DocumentError>(const std::filesystem::path&, std::stop_token)>;


// Named threads show up by name in a debugger and in the import benchmark's report.
void name_thread(const char* name);

struct Channel;

// The extractions an import gave up on after their time limit. Each was asked to stop (its
// programs are killed within a tenth of a second) and holds its own share of everything it
// uses, so it may safely outlive the import; the import still waits for them, up to a grace
// period, before it returns, so that nothing of it is left running when its report arrives.
class Stragglers {
 public:
  void add(std::shared_ptr<Channel> channel);
  // Waits until every extraction added has ended or `grace` has passed; returns how many are
  // still running.
  std::size_t wait(std::chrono::nanoseconds grace);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

// How long an import waits for an extraction it stopped (its programs killed, its temporary
// folder removed) before leaving it behind. Readers look at their stop token between steps
// and child processes are killed within a tenth of a second, so this is only reached by a
// library call that does not look at it.
inline constexpr std::chrono::seconds stop_grace{10};

// Runs `job` on a thread of its own and waits at most `timeout` (see extract_with_timeout).
// When `import_stop` is requested first, the extraction is asked to stop and waited for (up
// to a grace period), so that no program of it outlives the import.
// An extraction given up on after `timeout` is added to `stragglers` when given.
[[nodiscard]] std::expected<Extraction, std::string> run_with_timeout(const std::filesystem::path& path,
                                                                      std::chrono::nanoseconds timeout,
                                                                      ExtractionJob job,
                                                                      std::stop_token import_stop = {},
                                                                      Stragglers* stragglers = nullptr);

// What every reader of one import shares: its options, its budget of busy threads and the
// extractions it gave up on. Owned by the import, which outlives its readers.
struct ReadContext {
  const ImportOptions& options;
  std::shared_ptr<ThreadBudget> budget;
  Stragglers& stragglers;
  // Where the readers' page reports go; none when nobody asked for events.
  ProgressMeter* meter = nullptr;
};

// Everything about one file that can be done away from the database: what a reader hands
// to the writer.
struct ReadOutcome {
  std::expected<Extraction, std::string> extraction = std::unexpected(std::string());
  bool stopped = false;  // the import was stopped before the file was read: it was not reached
  std::filesystem::path canonical;
  // The file's size and time just before its bytes were read; stored with the document.
  std::optional<FileStamp> stamp;
  std::vector<documents::Chunk> passages;
  std::string note;           // the source note's text, for a document that may be stored
  std::uint64_t bytes = 0;    // held by passages and note until the file is stored
  std::exception_ptr thrown;  // out of memory while cutting; the writer throws it again
};

// Reads `file` under the time limit, makes its path canonical, cuts it into passages and
// renders its note. `stored_hash` lets an unchanged file skip its reader (see
// hash_worth_checking_first). A file that is gone by the time its path is made canonical
// (moved or deleted while it was read) is that file's failure. `pages`, when given, hears a
// PDF's pages as its reader does them.
[[nodiscard]] ReadOutcome read_file(const std::filesystem::path& file, const ReadContext& context,
                                    std::optional<std::string> stored_hash, const std::stop_token& import_stop,
                                    std::shared_ptr<documents::PageProgress> pages = nullptr);

}  // namespace corvia::importer
