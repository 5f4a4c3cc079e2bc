#pragma once
// The helper's side of the application's thread budget. When the application runs the helper
// during an import, it passes a socket (its number in CORVIA_OCR_TOKENS) through which the
// extra page workers ask for a token before each page and give it back after; the first
// worker runs on the token of the application thread that waits for the helper. So the
// helper's recognition never keeps more threads busy than the import's budget allows.
//
// Protocol, one byte each: 'r' asks for a token, 'g' grants one, 'd' gives one back.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvia::ocr {

class TokenChannel {
 public:
  // The channel named by the environment value `value` (a descriptor number) when it is a
  // stream socket; nothing when the value is absent, not a number, or names something else.
  [[nodiscard]] static std::unique_ptr<TokenChannel> from_environment(const char* value);
  explicit TokenChannel(int fd) : fd_(fd) {}
  TokenChannel(const TokenChannel&) = delete;
  TokenChannel& operator=(const TokenChannel&) = delete;

  // Waits for a token while `still_wanted()` holds (looked at every few milliseconds); true
  // when one was granted. False when it stops being wanted or the application has gone; a
  // request left open then is answered later and kept unused until the helper ends.
  [[nodiscard]] bool acquire(const std::function<bool()>& still_wanted);
  // Gives back a token that acquire granted.
  void release();

 private:
  int fd_;
  std::mutex waiting_;      // one thread waits for a grant at a time
  bool asked_ = false;      // an 'r' sent and not answered yet
  bool broken_ = false;     // the application's end is gone
};

}  // namespace corvia::ocr
