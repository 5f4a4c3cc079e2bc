#pragma once
// The answers being written in this process, by turn id: what "cancel_answer" stops (the
// window's «Interrompi» during an answer). Process-wide, like the running imports.
//
// An answer can be stopped until its turn starts being stored, and not after: "cancel_answer"
// answers true exactly when the answer it reached will store nothing.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvia::app {

class RunningAnswers {
  struct Entry {
    std::string turn_id;
    std::stop_source stop;
    bool claimed = false;  // its turn is being stored: too late to stop
  };

 public:
  // One running answer; it leaves the list when the registration goes away.
  class Registration {
   public:
    Registration(RunningAnswers& owner, std::list<Entry>::iterator entry) : owner_(&owner), entry_(entry) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    [[nodiscard]] std::stop_token token() const { return entry_->stop.get_token(); }
    // Called just before the turn is stored. False when a stop came first: then nothing may be
    // stored. After a true, the answer can no longer be stopped.
    [[nodiscard]] bool claim();

   private:
    RunningAnswers* owner_;
    std::list<Entry>::iterator entry_;
  };

  [[nodiscard]] std::shared_ptr<Registration> start(std::string turn_id);
  // Asks the answers with that turn id to stop; false when none runs that could still stop.
  bool cancel(std::string_view turn_id);

 private:
  std::mutex mutex_;
  std::list<Entry> running_;
};

// The process's list.
[[nodiscard]] RunningAnswers& running_answers();

}  // namespace corvia::app
