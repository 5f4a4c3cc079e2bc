#pragma once
// What the PDF route needs of an import's budget of busy threads: something that serves the
// OCR helper's requests for tokens over a socket while the helper runs. The budget itself
// belongs to the import (import/thread_budget.hpp); the readers only see this side of it.
//
// Held by shared ownership: the thread that lends to a helper may still be running when the
// import that made the budget has returned (an extraction given up on after its time limit
// is stopped, but not waited for), so the budget must live as long as its last lender.

#include <cstdint>
#include <memory>
#include <stop_token>

namespace corvia::documents {

// The environment entry that tells the helper which descriptor its token socket is.
inline constexpr const char* helper_token_variable = "CORVIA_OCR_TOKENS";
// The descriptor number the helper receives its socket on.
inline constexpr int helper_token_descriptor = 3;
// The environment entry that gives the helper its share of the import's OCR memory, in bytes:
// its recognition engines and page images together stay within it.
inline constexpr const char* helper_memory_variable = "CORVIA_OCR_MEMORY";
// The environment entry that gives the helper the process id of the program that started it.
// The helper asks the kernel for a signal at its parent's death only once it runs its own
// code; a parent killed before that (while the helper's libraries load, longer at an import's
// background priority) would go unnoticed, the helper adopted by another process. With this
// entry the helper sees that its parent is no longer the one named and ends at once.
inline constexpr const char* helper_parent_variable = "CORVIA_OCR_PARENT";

class TokenLender {
 public:
  virtual ~TokenLender() = default;
  // Serves the helper at the other end of the stream socket `channel` (which stays the
  // caller's to close) until it closes its end or `stop` is requested, then takes back every
  // token the helper still holds.
  virtual void lend(int channel, std::stop_token stop) = 0;

  // The OCR memory one helper may use, taken from the import's budget before it starts and
  // given back with release_ocr_memory when it ends: waits while other helpers hold the
  // budget, unless none runs (one helper always may). 0 once `stop` is requested. The caller
  // holds one token of the budget; it may be given back during the wait and taken again.
  [[nodiscard]] virtual std::uint64_t reserve_ocr_memory(const std::stop_token& stop) = 0;
  virtual void release_ocr_memory(std::uint64_t bytes) = 0;
};

}  // namespace corvia::documents
