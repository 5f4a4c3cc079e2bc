#pragma once
// The writer's side of an import: the skip test, the transaction that stores a document and
// its passages, and its source note, for one file at a time in the walk's order. Only the
// import's own thread uses the connection.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "database/data_error.hpp"
#include "database/sqlite.hpp"
#include "import/extraction.hpp"
#include "import/import.hpp"
#include "import/thread_budget.hpp"

namespace corvia::importer {

using database::DataResult;

// The statements of one import, prepared once and reused for every file.
struct Statements {
  database::Statement select_hash;
  database::Statement upsert_document;
  database::Statement select_id;
  database::Statement delete_chunks;
  database::Statement insert_chunk;
  database::Statement count_chunks;
  database::Statement update_stamp;
};


// Note files left by an import that was killed between writing a note's temporary file and
// renaming it: "source-<id>.md.tmp-<pid>-<n>", removed once process <pid> is gone. Files of
// a process that still runs (another import, this one) stay: it may be about to rename them.
void remove_stale_note_files(const std::filesystem::path& root);

// The writer's side: the skip test, the transaction and the note for one file read by
// read_file, in the walk's order. An error ends the import.
// An error of the writer ends the import: the wiki's database or folder failed, or the disk is
// full. A file's own trouble (unreadable, gone since it was read) is that file's item.
class Writer {
 public:
  Writer(database::Connection& db, const std::filesystem::path& root, const ReadContext& context)
      : db_(db), root_(root), options_(context.options), context_(context) {}

  DataResult<void> prepare();

  // The stored hash to compare a file's bytes with before any reader runs.
  std::optional<std::string> hash_to_check(const std::filesystem::path& file);

  enum class Handled { done, not_reached };
  // Stores, skips or records the failure of one file read by read_file, adding its item to
  // `result`; not_reached when the import was stopped before the file was read.
  DataResult<Handled> handle(const std::filesystem::path& file, ReadOutcome& outcome, ImportResult& result,
                             const std::stop_token& stop);

  // What the last file handled changed in the wiki: documents added (1 for a new one, 0 for
  // one replaced, skipped or failed) and passages added (its own less those it replaced).
  struct Change {
    std::int64_t documents = 0;
    std::int64_t chunks = 0;
  };
  [[nodiscard]] Change last_change() const { return last_change_; }

 private:
  database::Connection& db_;
  const std::filesystem::path& root_;
  const ImportOptions& options_;
  const ReadContext& context_;
  std::optional<Statements> statements_;
  Change last_change_;
};

}  // namespace corvia::importer
