#include "import/extraction.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <map>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "database/source_note.hpp"
#include "database/data_error.hpp"
#include "documents/extract.hpp"

namespace corvia::importer {


void name_thread(const char* name) {
#ifdef __linux__
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

// The one-message channel between an extraction thread and the reader that waits for it.
// Shared, so an abandoned thread can still deliver into it after the import has moved on.
struct Channel {
  std::mutex mutex;
  std::condition_variable_any ready;
  bool finished = false;
  std::optional<std::expected<Extraction, DocumentError>> result;
};

void Stragglers::add(std::shared_ptr<Channel> channel) {
  std::lock_guard lock(mutex_);
  channels_.push_back(std::move(channel));
}

std::size_t Stragglers::wait(std::chrono::nanoseconds grace) {
  std::lock_guard lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::size_t running = 0;
  for (const auto& channel : channels_) {
    std::unique_lock channel_lock(channel->mutex);
    if (!channel->ready.wait_until(channel_lock, deadline, [&] { return channel->finished; })) ++running;
  }
  return running;
}

namespace {

// Threads for extractions, kept a while after their file so that an import of thousands of
// small files does not start a thread for each one (a new thread costs more than reading a
// small text file, and far more under a tracer). An extraction that overruns its time limit
// keeps its thread; the next file then gets another. Threads keep the nice value of the
// thread that started them, so there is one set per nice value: a background import's
// threads never run a foreground extraction.
class WorkerSet {
 public:
  void run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (idle_ > 0) {
      --idle_;
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
  }

 private:
  static constexpr std::chrono::seconds keep_idle{20};

  void work(std::function<void()> task) {
    name_thread("estrazione");
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock lock(mutex_);
      ++idle_;
      if (!wake_.wait_for(lock, keep_idle, [&] { return !tasks_.empty(); })) {
        --idle_;
        return;
      }
      // Whoever queued this task already counted this thread as taken.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

WorkerSet& extraction_workers() {
  int nice = 0;
#ifdef __linux__
  errno = 0;
  nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) nice = 0;
#endif
  static std::mutex sets_mutex;
  // Never destroyed: idle threads may still wait on them while the program exits.
  static auto* sets = new std::map<int, WorkerSet*>();
  std::lock_guard lock(sets_mutex);
  auto& set = (*sets)[nice];
  if (set == nullptr) set = new WorkerSet();
  return *set;
}

}  // namespace

std::expected<Extraction, std::string> run_with_timeout(const std::filesystem::path& path,
                                                        std::chrono::nanoseconds timeout, ExtractionJob job,
                                                        std::stop_token import_stop, Stragglers* stragglers) {
  auto channel = std::make_shared<Channel>();
  std::stop_source stop;
  try {
    extraction_workers().run([channel, job = std::move(job), path, token = stop.get_token()]() mutable {
      std::optional<std::expected<Extraction, DocumentError>> result;
      try {
        result = job(path, token);
      } catch (...) {
        // Ends without an answer; the waiting side reports it.
      }
      std::lock_guard lock(channel->mutex);
      channel->result = std::move(result);
      channel->finished = true;
      channel->ready.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected("impossibile avviare l'estrazione: " + std::string(e.what()));
  }
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_for(lock, import_stop, timeout, [&] { return channel->finished; })) {
    // Abandoned: ask it to stop so that it does not keep using the machine.
    stop.request_stop();
    if (import_stop.stop_requested()) {
      if (!channel->ready.wait_for(lock, stop_grace, [&] { return channel->finished; }) && stragglers != nullptr) {
        lock.unlock();
        stragglers->add(channel);
      }
      return std::unexpected(DocumentError::stopped().message());
    }
    lock.unlock();
    if (stragglers != nullptr) stragglers->add(channel);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return std::unexpected("estrazione interrotta dopo " + std::to_string(seconds) + " secondi");
  }
  if (!channel->result) return std::unexpected(std::string("estrazione interrotta in modo imprevisto"));
  if (!*channel->result) return std::unexpected(channel->result->error().message());
  return std::move(**channel->result);
}


namespace {

// The production reader in two halves: the bytes and their hash first, and the reader for
// the kind (PDF chain, OCR, workbook) only when the hash differs from `stored_hash`.
ExtractionJob hash_first_job(std::optional<std::string> stored_hash, std::shared_ptr<ThreadBudget> budget,
                             std::shared_ptr<documents::PageProgress> pages) {
  return [stored_hash = std::move(stored_hash), budget = std::move(budget), pages = std::move(pages)](
             const std::filesystem::path& path, std::stop_token stop)
             -> std::expected<Extraction, DocumentError> {
    auto content = documents::read_document(path, stop);
    if (!content) return std::unexpected(std::move(content.error()));
    if (stored_hash && content->hash == *stored_hash) {
      Extraction unchanged;
      unchanged.document.hash = std::move(content->hash);
      unchanged.unchanged = true;
      return unchanged;
    }
    auto document = documents::extract_content(path, std::move(*content), std::move(stop), budget, pages);
    if (!document) return std::unexpected(std::move(document.error()));
    return Extraction{std::move(*document), false};
  };
}

// A test's reader, which replaces the whole extraction.
ExtractionJob whole_job(const Extractor& extractor) {
  return [extractor](const std::filesystem::path& p, std::stop_token t) -> std::expected<Extraction, DocumentError> {
    auto d = extractor(p, std::move(t));
    if (!d) return std::unexpected(std::move(d.error()));
    return Extraction{std::move(*d), false};
  };
}

}  // namespace

ReadOutcome read_file(const std::filesystem::path& file, const ReadContext& context,
                      std::optional<std::string> stored_hash, const std::stop_token& import_stop,
                      std::shared_ptr<documents::PageProgress> pages) {
  ReadOutcome out;
  if (import_stop.stop_requested()) {
    out.stopped = true;
    return out;
  }
  const ImportOptions& options = context.options;
  try {
    out.stamp = file_stamp(file);
    out.extraction = run_with_timeout(file, options.extraction_timeout,
                                      options.extractor ? whole_job(options.extractor)
                                                        : hash_first_job(std::move(stored_hash), context.budget,
                                                                         std::move(pages)),
                                      import_stop, &context.stragglers);
    if (import_stop.stop_requested() && !out.extraction) {
      out.stopped = true;
      return out;
    }
    if (!out.extraction) return out;
    if (options.after_extraction) options.after_extraction(file);
    std::error_code error;
    out.canonical = std::filesystem::canonical(file, error);
    if (error) {
      out.extraction = std::unexpected(error == std::errc::no_such_file_or_directory
                                           ? std::string(vanished_message)
                                           : database::DataError::io(error).message());
      return out;
    }
    if (out.extraction->unchanged) return out;
    auto& document = out.extraction->document;
    out.passages = documents::chunks(document);
    // The passages hold the text from here on; dropping the pages keeps the peak memory of
    // a 100 MB file near twice its size.
    std::vector<documents::ExtractedPage>().swap(document.pages);
    out.note = database::source_note_text(out.canonical, document.hash, out.passages);
    out.bytes = out.note.size();
    for (const auto& passage : out.passages) out.bytes += passage.content.size() + passage.section.value_or("").size();
  } catch (...) {
    out.thrown = std::current_exception();
  }
  return out;
}

}  // namespace corvia::importer
