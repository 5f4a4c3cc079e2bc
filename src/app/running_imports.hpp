#pragma once
// The imports running in this process, by wiki: what "cancel_import", Ctrl-C on the command
// line and closing the window use to stop them. Process-wide, because an import belongs to the
// process that runs it, whichever front end started it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace corvia::app {

class RunningImports {
 public:
  // One running import; it leaves the list when the registration goes away.
  class Registration {
   public:
    Registration(RunningImports& owner, std::list<std::pair<std::int64_t, std::stop_source>>::iterator entry)
        : owner_(&owner), entry_(entry) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    [[nodiscard]] std::stop_token token() const { return entry_->second.get_token(); }

   private:
    RunningImports* owner_;
    std::list<std::pair<std::int64_t, std::stop_source>>::iterator entry_;
  };

  [[nodiscard]] std::shared_ptr<Registration> start(std::int64_t wiki_id);
  // The same, unless an import into `wiki_id` already runs: then nothing is registered and the
  // result is null. The check and the registration are one step.
  [[nodiscard]] std::shared_ptr<Registration> start_alone(std::int64_t wiki_id);
  // Whether an import into `wiki_id` runs now.
  [[nodiscard]] bool running(std::int64_t wiki_id);
  // Asks every import into `wiki_id` to stop; false when none runs.
  bool cancel(std::int64_t wiki_id);
  // Asks every import to stop; how many were running.
  std::size_t cancel_all();
  // Waits until no import runs or `limit` has passed; true when none runs.
  bool wait_until_idle(std::chrono::milliseconds limit);
  [[nodiscard]] std::size_t count();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::pair<std::int64_t, std::stop_source>> running_;
};

// The process's list.
[[nodiscard]] RunningImports& running_imports();

}  // namespace corvia::app
