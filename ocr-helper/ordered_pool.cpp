#include "ordered_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace corvia::ocr {

std::expected<std::vector<std::string>, ExtractionFailure> run_in_order(std::size_t jobs, std::size_t workers,
                                                                      const OrderedJob& job, TokenChannel* tokens) {
  std::vector<std::optional<std::expected<std::string, ExtractionFailure>>> outcomes(jobs);
  std::atomic<std::size_t> next{0};
  // Lowest index that failed so far; jobs above it are not started.
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};

  const auto work_left = [&] {
    const std::size_t upcoming = next.load();
    return upcoming < jobs && upcoming <= first_failed.load();
  };
  const auto work = [&](std::size_t worker) {
#ifdef __linux__
    // Named, so that a profile or the import benchmark tells the page workers apart.
    if (worker != 0) ::pthread_setname_np(::pthread_self(), "ocr-pagina");
#endif
    const bool needs_token = tokens != nullptr && worker != 0;
    for (;;) {
      if (needs_token && !tokens->acquire(work_left)) return;
      struct GiveBack {
        TokenChannel* tokens;
        ~GiveBack() {
          if (tokens != nullptr) tokens->release();
        }
      } give_back{needs_token ? tokens : nullptr};
      const std::size_t index = next.fetch_add(1);
      if (index >= jobs || index > first_failed.load()) return;
      auto outcome = job(worker, index);
      if (!outcome) {
        std::size_t seen = first_failed.load();
        while (index < seen && !first_failed.compare_exchange_weak(seen, index)) {
        }
      }
      outcomes[index] = std::move(outcome);  // each index is written by one worker only
    }
  };

  workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(jobs, 1));
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the others take the jobs
    }
  }
  work(0);
  threads.clear();  // joins

  std::vector<std::string> texts;
  texts.reserve(jobs);
  for (auto& outcome : outcomes) {
    // Every job before the first failure ran; the first job without an outcome comes after it.
    if (!outcome) break;
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    texts.push_back(std::move(**outcome));
  }
  return texts;
}

}  // namespace corvia::ocr
