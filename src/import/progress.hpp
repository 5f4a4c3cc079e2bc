#pragma once
// An import's progress measured by work, not by files: what each file stands for (a text its
// bytes, a PDF its pages, a recognised page far more), how much of it is done — files the
// writer has handled, and the pages of the files readers are working on ahead of it —, the
// wiki's counts as files land, and the events that tell it, combined from every thread and
// sent at most every `interval` (the first and the last always).
//
// Work is counted in bytes of text imported: a text file weighs its size, a PDF page and a
// recognised page weigh the bytes of text the import gets through in the time they take
// (the figures are in progress.cpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "documents/page_progress.hpp"
#include "import/import.hpp"

namespace corvia::importer {

// What a file weighs, in bytes of text imported.
namespace work {
// A PDF page read from its text layer (measured: see progress.cpp).
extern const double text_page;
// A PDF page recognised by OCR.
extern const double ocr_page;
// Every file, whatever it holds: opening, hashing, its transaction and its note.
extern const double per_file;
// The pages of a PDF before anything has looked at it: its size over this.
extern const double pdf_bytes_per_page;
}  // namespace work

class ProgressMeter {
 public:
  using Emit = std::function<void(const ImportProgress&)>;

  // `emit` gets every event, one call at a time, from the meter's own thread or from the
  // caller of scanning(), start() and finish(); it must not block for long. Events stop at
  // finish() or when the meter goes.
  ProgressMeter(std::int64_t wiki_id, Emit emit, std::chrono::milliseconds interval);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;
  ~ProgressMeter();

  // The wiki's counts before the import; sends the "scanning" event.
  void scanning(std::uint64_t documents, std::uint64_t chunks);
  // The files found, in the order they are handled: their weights are guessed from what they
  // are and their size, PDFs then looked at (page count, a text layer on the first page) on a
  // thread of the meter's, first file first. Sends the first "indexing" event.
  void start(const std::vector<std::filesystem::path>& files);
  // The writer is about to handle file i (its current file).
  void writing(std::size_t i);
  // File i is handled: stored, skipped or failed, and the wiki's counts changed by this much.
  void handled(std::size_t i, std::int64_t documents_added, std::int64_t chunks_added);
  // What a reader of file i passes to the PDF chain: page reports move the work done before
  // the file is handled. Reports that come after finish() are ignored.
  [[nodiscard]] std::shared_ptr<documents::PageProgress> pages_of(std::size_t i);
  // The last event: `files_handled` files done (all of them unless the import ended early).
  // Always sent; nothing is sent after it.
  void finish(std::uint64_t files_handled);

  // The state as the next event would tell it (tests).
  [[nodiscard]] ImportProgress snapshot();

 private:
  struct File;
  class Pages;
  void outline_pdfs(std::stop_token stop);
  void tick(std::stop_token stop);
  ImportProgress state_locked() const;
  void send_locked(const ImportProgress& progress);
  void learnt_pages(std::size_t i, std::uint64_t pages);
  void needs_ocr(std::size_t i, std::uint64_t page);
  void page_done(std::size_t i, std::uint64_t page, bool recognised);

  const std::int64_t wiki_id_;
  const Emit emit_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<File> files_;
  std::string phase_ = "scanning";
  std::size_t current_ = 0;        // the writer's file
  std::uint64_t files_done_ = 0;
  double finished_work_ = 0;       // the whole weight of the files handled
  double total_work_ = 0;
  std::uint64_t documents_ = 0;
  std::uint64_t chunks_ = 0;
  bool dirty_ = false;
  bool over_ = false;
  double shown_work_ = 0;          // work done in the last event (never less than before)
  std::chrono::steady_clock::time_point last_sent_{};
  std::vector<std::shared_ptr<Pages>> observers_;
  std::jthread ticker_;
  std::jthread outliner_;
};

}  // namespace corvia::importer
