#pragma once
// One budget of busy threads for an import: the threads that read files, the writer and the
// OCR helper's extra page workers each hold a token while they work, so that together they
// never keep more threads busy than there are tokens (one per processor by default).
//
// The tokens are the bytes of a pipe, as in make's jobserver: taking one is reading a byte,
// giving it back is writing it. The helper does not get the pipe itself: a helper killed
// while it holds tokens would take them with it. It gets one end of a socket pair instead,
// and a thread of ours (`lend`) takes tokens from the pipe on its behalf and gives back all
// it still holds when the helper goes away, however it ends.
//
// The helper's side of the socket: it writes 'r' to ask for a token and reads one 'g' per
// token granted; it writes 'd' to give one back. Its main thread needs no token: it runs on
// the token of the reading thread that started the helper and waits for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <system_error>

#include "documents/token_lender.hpp"

namespace corvia::importer {

class ThreadBudget final : public documents::TokenLender {
 public:
  // What one recognition worker of the helper holds: its engine with the Italian and English
  // models (~96 MB) and one A4 page image at 180 dpi with its copies (~37 MB), as the helper
  // measures them (ocr-helper/worker_budget.hpp).
  static constexpr std::uint64_t ocr_worker_bytes = 133ull << 20;
  // The smallest OCR memory an import is given by default (import.hpp): two workers' worth.
  static constexpr std::uint64_t default_ocr_memory = 384ull << 20;

  // A budget of `tokens` (at least 1). The error is the system's when the pipe cannot be made.
  // Shared: every thread that lends to a helper keeps the budget alive until it ends.
  // `ocr_memory` is the import's budget for the OCR helpers' engines and page images, all
  // helpers together.
  [[nodiscard]] static std::expected<std::shared_ptr<ThreadBudget>, std::error_code> make(
      std::size_t tokens, std::uint64_t ocr_memory = default_ocr_memory);
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;
  ~ThreadBudget() override;

  // Who gets a token that comes free: an urgent waiter (the writer, whose files everyone
  // else's work waits on) before the readers and the helpers.
  enum class Priority { normal, urgent };

  // Takes a token, waiting while none is free; false (and no token) once `stop` is requested.
  [[nodiscard]] bool acquire(const std::stop_token& stop, Priority priority = Priority::normal);
  // Takes a token when one is free now and no urgent waiter waits for it.
  [[nodiscard]] bool try_acquire();
  // Gives back a token taken by acquire or try_acquire.
  void release();

  // Serves the helper at the other end of the stream socket `channel` (which stays ours to
  // close) until it closes its end or `stop` is requested, then gives back every token the
  // helper still holds. Requests wait for free tokens in the order they came.
  void lend(int channel, std::stop_token stop) override;

  // A helper's share: as much as its workers could use (one per token), out of what the budget
  // has free; at least one worker's worth, waited for while other helpers hold it.
  [[nodiscard]] std::uint64_t reserve_ocr_memory(const std::stop_token& stop) override;
  void release_ocr_memory(std::uint64_t bytes) override;
  // The most OCR memory given out at once so far (tests, benchmark).
  [[nodiscard]] std::uint64_t peak_ocr_memory() const;

  [[nodiscard]] std::size_t size() const { return size_; }
  // The most tokens held at once so far, by threads and helpers together (for tests and the
  // benchmark's report).
  [[nodiscard]] std::size_t peak_in_use() const { return peak_.load(); }
  // Threads waiting with Priority::urgent now (for tests).
  [[nodiscard]] int urgent_waiters() const { return urgent_waiting_.load(); }
  // Tokens held by helpers through `lend` so far, counted each time one is granted.
  [[nodiscard]] std::size_t lent_total() const { return lent_.load(); }

 private:
  ThreadBudget(int read_end, int write_end, std::size_t size, std::uint64_t ocr_memory);
  void count_taken();
  bool take_byte();

  int read_end_;
  int write_end_;
  std::size_t size_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> lent_{0};
  std::atomic<int> urgent_waiting_{0};

  mutable std::mutex ocr_mutex_;
  std::condition_variable_any ocr_changed_;
  std::uint64_t ocr_memory_;
  std::uint64_t ocr_in_use_ = 0;
  std::uint64_t ocr_peak_ = 0;
  std::size_t ocr_helpers_ = 0;
};

// Holds one token for as long as it lives (none when the budget is null or the wait was stopped).
class BudgetToken {
 public:
  BudgetToken(ThreadBudget* budget, const std::stop_token& stop,
              ThreadBudget::Priority priority = ThreadBudget::Priority::normal)
      : budget_(budget != nullptr && budget->acquire(stop, priority) ? budget : nullptr) {}
  BudgetToken(const BudgetToken&) = delete;
  BudgetToken& operator=(const BudgetToken&) = delete;
  ~BudgetToken() {
    if (budget_ != nullptr) budget_->release();
  }

 private:
  ThreadBudget* budget_;
};

}  // namespace corvia::importer
