#include "import/progress.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "documents/discovery.hpp"
#include "documents/memory_estimate.hpp"
#include "documents/pdf_poppler.hpp"
#include "util/text.hpp"

namespace corvia::importer {

namespace work {
// Measured on the development machine (2 processors, Debian 12), importing into fresh wikis
// through the command line, the median of three runs each (the machine shared with other work,
// so the figures are slow alike; what matters is how they compare):
//   685 Italian notes of 150-3,000 words, 10.97 MB:              4.96 s
//   685 notes of one line, 46 KB:                                 0.66 s
//   the six Italian LilyPond manuals, 2,039 text-layer pages:     8.26 s
//   20 scans, 30 pages recognised (tesseract, 2 workers):        20.7 s
// So text goes in at about 2.5 MB/s once each file's own cost, about 0.75 ms, is set apart:
// that cost is worth 2,000 bytes, a text-layer page (4.0 ms) 10,000, a recognised page
// (0.69 s) 1,700,000. Of a text-layer page's time the helper's reading is most: it read the
// same manuals alone in 7.5 s.
const double per_file = 2'000;
const double text_page = 10'000;
const double ocr_page = 1'700'000;
// The same manuals hold 49 MB over 2,039 pages, 24 KB a page.
const double pdf_bytes_per_page = 25'000;
// Share of a text-layer page's weight done once its reader has read it; the rest (cutting,
// storing and indexing its text) is done when the writer stores the file.
const double text_page_read_share = 0.8;
}  // namespace work

namespace {

bool is_pdf(const std::filesystem::path& path) {
  return documents::ascii_lower(documents::file_extension(path).value_or("")) == "pdf";
}

}  // namespace

// What one file stands for, as known so far.
struct ProgressMeter::File {
  std::filesystem::path path;
  bool pdf = false;
  double bytes = 0;                      // a non-PDF file's weight, past the per-file share
  std::optional<std::uint64_t> pages;    // a PDF's page count, once known
  bool pages_from_reader = false;        // told by its reader (beats the outline's guess)
  bool looks_scanned = false;            // the outline found no text on its first page
  std::vector<bool> scan;                // pages the reader said need OCR (index: page - 1)
  std::uint64_t scans = 0;
  std::uint64_t text_pages_done = 0;
  std::uint64_t ocr_pages_done = 0;
  bool handled = false;

  [[nodiscard]] std::uint64_t page_estimate() const {
    if (pages) return *pages;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(bytes / work::pdf_bytes_per_page));
  }
  [[nodiscard]] double weight() const {
    if (!pdf) return work::per_file + bytes;
    const std::uint64_t count = page_estimate();
    // Until its reader says which pages need OCR, a PDF that looks scanned is taken as
    // scanned throughout, and any other as text throughout.
    const std::uint64_t ocr = pages_from_reader ? std::min(scans, count) : (looks_scanned ? count : 0);
    return work::per_file + double(count - ocr) * work::text_page + double(ocr) * work::ocr_page;
  }
  // The work its readers have done so far, before it is handled.
  [[nodiscard]] double done() const {
    if (handled) return weight();
    const double read = double(text_pages_done) * work::text_page * work::text_page_read_share +
                        double(ocr_pages_done) * work::ocr_page;
    return std::min(read, weight());
  }
};

// The PDF chain's reports for one file, passed on to the meter while the import runs.
class ProgressMeter::Pages final : public documents::PageProgress {
 public:
  Pages(ProgressMeter* meter, std::size_t index) : meter_(meter), index_(index) {}
  void page_count(std::uint64_t pages) noexcept override {
    forward([&](ProgressMeter& meter) { meter.learnt_pages(index_, pages); });
  }
  void needs_ocr(std::uint64_t page) noexcept override {
    forward([&](ProgressMeter& meter) { meter.needs_ocr(index_, page); });
  }
  void page_done(std::uint64_t page, bool recognised) noexcept override {
    forward([&](ProgressMeter& meter) { meter.page_done(index_, page, recognised); });
  }
  // No more reports reach the meter once this returns (one being passed on is waited for).
  // Never called with the meter's lock held: a report takes this lock, then the meter's.
  void detach() {
    std::lock_guard lock(mutex_);
    meter_ = nullptr;
  }

 private:
  template <class Report>
  void forward(const Report& report) noexcept {
    try {
      std::lock_guard lock(mutex_);
      if (meter_ != nullptr) report(*meter_);
    } catch (...) {
      // A report that cannot be passed on (a lock failing) costs nothing but its news.
    }
  }
  std::mutex mutex_;
  ProgressMeter* meter_;
  std::size_t index_;
};

ProgressMeter::ProgressMeter(std::int64_t wiki_id, Emit emit, std::chrono::milliseconds interval)
    : wiki_id_(wiki_id), emit_(std::move(emit)), interval_(interval) {}

ProgressMeter::~ProgressMeter() {
  ticker_ = {};
  outliner_ = {};
  std::vector<std::shared_ptr<Pages>> observers;
  {
    std::lock_guard lock(mutex_);
    over_ = true;
    observers.swap(observers_);
  }
  for (const auto& observer : observers) {
    if (observer) observer->detach();
  }
}

ImportProgress ProgressMeter::state_locked() const {
  ImportProgress p;
  p.wiki_id = wiki_id_;
  p.phase = phase_;
  p.files_done = files_done_;
  p.files_total = files_.size();
  p.processed = files_done_;
  p.total = files_.size();
  p.document_count = documents_;
  p.chunk_count = chunks_;
  if (phase_ == "scanning") return p;
  double total = 0;
  double done = 0;
  for (const File& file : files_) {
    total += file.weight();
    done += file.done();
  }
  p.work_total = total;
  p.work_done = done;
  // Until the last event, the file named is the one the writer is at, or the last one once it
  // has handled them all: only the last event has no current file.
  if (!files_.empty() && !over_) {
    const File& file = files_[std::min(current_, files_.size() - 1)];
    p.current_file = text::utf8_file_name(file.path).value_or("");
    if (file.pdf && file.pages_from_reader) {
      p.current_pages = file.pages;
      p.current_page = std::min(file.text_pages_done + file.ocr_pages_done, file.pages.value_or(0));
    }
  }
  return p;
}

void ProgressMeter::send_locked(const ImportProgress& progress) {
  ImportProgress p = progress;
  // Work done never goes back between two events, whatever a revised guess does.
  p.work_done = std::max(p.work_done, shown_work_);
  shown_work_ = p.work_done;
  last_sent_ = std::chrono::steady_clock::now();
  dirty_ = false;
  if (emit_) emit_(p);
}

void ProgressMeter::scanning(std::uint64_t documents, std::uint64_t chunks) {
  std::lock_guard lock(mutex_);
  documents_ = documents;
  chunks_ = chunks;
  send_locked(state_locked());
}

void ProgressMeter::start(const std::vector<std::filesystem::path>& files) {
  {
    std::lock_guard lock(mutex_);
    files_.resize(files.size());
    observers_.resize(files.size());
    bool any_pdf = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      File& file = files_[i];
      file.path = files[i];
      file.pdf = is_pdf(files[i]);
      any_pdf = any_pdf || file.pdf;
      std::error_code error;
      const auto size = std::filesystem::file_size(files[i], error);
      // A workbook's work is the text its cells inflate to, not its compressed size.
      file.bytes = file.pdf || error ? double(error ? 0 : size) : double(documents::estimated_reader_memory(files[i]));
    }
    phase_ = "indexing";
    // With no file at all, the last event (finish) is the only one.
    if (!files_.empty()) send_locked(state_locked());
    if (any_pdf) outliner_ = std::jthread([this](std::stop_token stop) { outline_pdfs(stop); });
  }
  ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
}

void ProgressMeter::outline_pdfs(std::stop_token stop) {
#ifdef __linux__
  ::pthread_setname_np(::pthread_self(), "pagine pdf");
#endif
  for (std::size_t i = 0; i < files_.size() && !stop.stop_requested(); ++i) {
    std::filesystem::path path;
    {
      std::lock_guard lock(mutex_);
      // The path never changes once start() has set it; a file already read needs no guess.
      if (!files_[i].pdf || files_[i].pages_from_reader || files_[i].handled) continue;
      path = files_[i].path;
    }
    const auto outline = documents::poppler_outline(path);
    if (!outline) continue;
    std::lock_guard lock(mutex_);
    File& file = files_[i];
    if (file.pages_from_reader || file.handled) continue;
    file.pages = outline->pages;
    file.looks_scanned = outline->first_page_blank;
    dirty_ = true;
    changed_.notify_all();
  }
}

void ProgressMeter::tick(std::stop_token stop) {
#ifdef __linux__
  ::pthread_setname_np(::pthread_self(), "avanzamento");
#endif
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [&] { return dirty_ || over_; })) return;
    if (over_) return;
    const auto due = last_sent_ + interval_;
    // Reports that come meanwhile are folded into the one event sent when it is due.
    if (changed_.wait_until(lock, stop, due, [&] { return over_; })) return;
    if (stop.stop_requested()) return;
    if (dirty_) send_locked(state_locked());
  }
}

void ProgressMeter::writing(std::size_t i) {
  std::lock_guard lock(mutex_);
  if (over_ || i >= files_.size()) return;
  current_ = i;
  dirty_ = true;
  changed_.notify_all();
}

void ProgressMeter::handled(std::size_t i, std::int64_t documents_added, std::int64_t chunks_added) {
  std::shared_ptr<Pages> observer;
  {
    std::lock_guard lock(mutex_);
    if (over_ || i >= files_.size() || files_[i].handled) return;
    files_[i].handled = true;
    ++files_done_;
    documents_ = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(documents_) + documents_added));
    chunks_ = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(chunks_) + chunks_added));
    current_ = i + 1;
    dirty_ = true;
    changed_.notify_all();
    observer = std::move(observers_[i]);
  }
  // An extraction given up on may still be reporting: its reports go nowhere from here.
  if (observer) observer->detach();
}

std::shared_ptr<documents::PageProgress> ProgressMeter::pages_of(std::size_t i) {
  std::lock_guard lock(mutex_);
  if (over_ || i >= files_.size() || !files_[i].pdf) return nullptr;
  if (!observers_[i]) observers_[i] = std::make_shared<Pages>(this, i);
  return observers_[i];
}

void ProgressMeter::learnt_pages(std::size_t i, std::uint64_t pages) {
  std::lock_guard lock(mutex_);
  if (over_ || files_[i].handled) return;
  File& file = files_[i];
  file.pages = pages;
  file.pages_from_reader = true;
  file.scan.assign(pages, false);
  file.scans = 0;
  dirty_ = true;
  changed_.notify_all();
}

void ProgressMeter::needs_ocr(std::size_t i, std::uint64_t page) {
  std::lock_guard lock(mutex_);
  File& file = files_[i];
  if (over_ || file.handled || page == 0 || page > file.scan.size() || file.scan[page - 1]) return;
  file.scan[page - 1] = true;
  ++file.scans;
  dirty_ = true;
  changed_.notify_all();
}

void ProgressMeter::page_done(std::size_t i, std::uint64_t page, bool recognised) {
  std::lock_guard lock(mutex_);
  File& file = files_[i];
  if (over_ || file.handled || !file.pages_from_reader || page == 0 || page > *file.pages) return;
  if (recognised) {
    if (file.ocr_pages_done < file.scans) ++file.ocr_pages_done;
  } else if (file.text_pages_done + file.scans < *file.pages) {
    ++file.text_pages_done;
  }
  dirty_ = true;
  changed_.notify_all();
}

void ProgressMeter::finish(std::uint64_t files_handled) {
  ticker_ = {};
  outliner_ = {};
  std::vector<std::shared_ptr<Pages>> observers;
  {
    std::lock_guard lock(mutex_);
    if (over_) return;
    files_done_ = files_handled;
    phase_ = "indexing";
    over_ = true;
    send_locked(state_locked());
    observers.swap(observers_);
  }
  for (const auto& observer : observers) {
    if (observer) observer->detach();
  }
}

ImportProgress ProgressMeter::snapshot() {
  std::lock_guard lock(mutex_);
  return state_locked();
}

}  // namespace corvia::importer
