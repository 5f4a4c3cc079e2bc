#pragma once
// Reader threads that work ahead of the writer. They take files in the walk's order, each
// under a token of the budget, and leave each outcome in its slot; the writer takes the slots
// in order. A file is started only when it is the next to store or when the bytes held
// (outcomes waiting, plus the guesses for files being read) leave room for its guess.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "import/extraction.hpp"
#include "import/import.hpp"
#include "import/thread_budget.hpp"

namespace corvia::importer {

class ReadAhead {
 public:
  // Starts `readers` threads (at least one, at most one per file). `files` and `options`
  // must outlive the object; the budget is shared with the extractions. File i is step
  // `first_step + i` of `meter`.
  ReadAhead(const std::vector<std::filesystem::path>& files, std::vector<std::optional<std::string>> stored_hashes,
            const ImportOptions& options, std::size_t readers, std::shared_ptr<ThreadBudget> budget,
            Stragglers& stragglers, ProgressMeter* meter = nullptr, std::size_t first_step = 0);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the readers and waits for them, and so for the extractions they wait on.
  ~ReadAhead();

  // File i's outcome, once read; files are taken in order. Nothing once stopped.
  std::optional<ReadOutcome> take(std::size_t i);

  // File i is stored (or skipped or failed): its texts are no longer held.
  void done(std::size_t i, std::uint64_t bytes);

  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  bool may_start(std::size_t j) const;
  void work();

  const std::vector<std::filesystem::path>& files_;
  std::vector<std::optional<std::string>> stored_hashes_;
  const ImportOptions& options_;
  ReadContext context_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::optional<ReadOutcome>> outcomes_;
  std::vector<std::uint64_t> guesses_;
  std::size_t next_to_claim_ = 0;
  std::size_t next_to_store_ = 0;
  std::uint64_t held_ = 0;
  std::size_t first_step_ = 0;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> link_;
  std::vector<std::thread> threads_;
};

}  // namespace corvia::importer
