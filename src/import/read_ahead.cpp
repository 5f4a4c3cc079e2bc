/*
 * Runs reader threads that claim files in order, read each under a budget token and park its
 * outcome in that file's slot; the writer takes slot i, then calls done, which frees its bytes and
 * advances next_to_store_. held_ counts the guesses for files being read plus the real bytes of
 * outcomes waiting, all under mutex_, with changed_ waking both sides.
 */
#include "import/read_ahead.hpp"

#include <algorithm>
#include <system_error>

#include "documents/memory_estimate.hpp"

namespace corvia::importer {

ReadAhead::ReadAhead(const std::vector<std::filesystem::path>& files,
                     std::vector<std::optional<std::string>> stored_hashes, const ImportOptions& options,
                     std::size_t readers, std::shared_ptr<ThreadBudget> budget, Stragglers& stragglers,
                     ProgressMeter* meter, std::size_t first_step)
    : files_(files),
      stored_hashes_(std::move(stored_hashes)),
      options_(options),
      context_{options, std::move(budget), stragglers, meter},
      outcomes_(files.size()),
      guesses_(files.size(), 0),
      first_step_(first_step),
      link_(options.stop, [this] { stop_.request_stop(); }) {
  // What reading each file will hold, told from its container's directory: a compressed
  // workbook or PDF holds far more than its size on disk.
  for (std::size_t i = 0; i < files_.size(); ++i) guesses_[i] = documents::estimated_reader_memory(files_[i]);
  // E.g. 8 readers for 3 files become 3; no files still gives one reader, which returns at once.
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

ReadAhead::~ReadAhead() {
  // Stopping first wakes readers waiting on changed_ or on a budget token, so every join ends.
  stop_.request_stop();
  for (auto& thread : threads_) thread.join();
}

std::optional<ReadOutcome> ReadAhead::take(std::size_t i) {
  std::unique_lock lock(mutex_);
  // False only when stopped with the slot still empty.
  if (!changed_.wait(lock, stop_.get_token(), [&] { return outcomes_[i].has_value(); })) return std::nullopt;
  ReadOutcome outcome = std::move(*outcomes_[i]);
  outcomes_[i].reset();
  return outcome;
}

void ReadAhead::done(std::size_t i, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The min keeps held_ from wrapping below zero.
  held_ -= std::min(held_, bytes);
  next_to_store_ = i + 1;
  changed_.notify_all();
}

bool ReadAhead::may_start(std::size_t j) const {
  // The next file to store always starts, so the cap never blocks the writer: with cap 100, held
  // 80 and guess 30, any other file waits.
  return j == next_to_store_ || held_ + guesses_[j] <= options_.read_ahead_bytes;
}

void ReadAhead::work() {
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
      const BudgetToken token(context_.budget.get(), stop);
      // A stop during the token wait leaves no token held.
      if (stop.stop_requested()) return;
      outcome = read_file(files_[j], context_, std::move(stored_hashes_[j]), stop,
                          context_.meter != nullptr ? context_.meter->pages_of(first_step_ + j) : nullptr);
    }
    std::lock_guard lock(mutex_);
    // Swaps the guess for the outcome's real bytes, which done later subtracts.
    held_ = held_ - std::min(held_, guesses_[j]) + outcome.bytes;
    outcomes_[j] = std::move(outcome);
    changed_.notify_all();
  }
}

}  // namespace corvia::importer
