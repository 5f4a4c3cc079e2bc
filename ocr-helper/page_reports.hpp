#pragma once
// The helper's page reports: while it works, a line per event on a socket the application
// passes (its number in CORVIA_OCR_PROGRESS), so that an import's progress can move while one
// long PDF is read. The JSON answer on standard output and the message on standard error are
// the same with or without reports; a helper run without the entry reports nothing.
//
// Lines, ASCII, each ended by a line feed:
//   pages N   the document has N pages (first, once)
//   page K    page K (1-based) is done from its text layer (or the document cannot give it)
//   scan K    page K has no text layer: it waits for recognition
//   ocr K     page K has been recognised (whether or not text was found)

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace corvia::ocr {

class PageReports {
 public:
  // The reports named by the environment value `value` (a descriptor number, 3 or more) when
  // it is a stream socket; nothing when the value is absent, not a number, or names something
  // else.
  [[nodiscard]] static std::unique_ptr<PageReports> from_environment(const char* value);
  explicit PageReports(int fd) : fd_(fd) {}
  PageReports(const PageReports&) = delete;
  PageReports& operator=(const PageReports&) = delete;

  // From any thread. A report that cannot be written (the application has gone or stopped
  // reading) is dropped, and so is every later one: reports never hold up or fail the work.
  void pages(std::int64_t count) { send("pages", count); }
  void text_page(std::int64_t page) { send("page", page); }
  void scan_page(std::int64_t page) { send("scan", page); }
  void recognised_page(std::int64_t page) { send("ocr", page); }

 private:
  void send(std::string_view word, std::int64_t number);
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace corvia::ocr
