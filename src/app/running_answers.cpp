/*
 * Keeps a mutex-guarded list of running answers. start appends an entry and returns a registration
 * whose destructor erases it. cancel and claim take the same lock, so for each entry exactly one
 * of them wins: a stop or a store.
 */
#include "app/running_answers.hpp"

namespace corvia::app {

RunningAnswers::Registration::~Registration() {
  std::lock_guard lock(owner_->mutex_);
  owner_->running_.erase(entry_);
}

bool RunningAnswers::Registration::claim() {
  std::lock_guard lock(owner_->mutex_);
  if (entry_->stop.stop_requested()) return false;
  entry_->claimed = true;
  return true;
}

std::shared_ptr<RunningAnswers::Registration> RunningAnswers::start(std::string turn_id) {
  std::lock_guard lock(mutex_);
  running_.push_back(Entry{std::move(turn_id), std::stop_source(), false});
  return std::make_shared<Registration>(*this, std::prev(running_.end()));
}

bool RunningAnswers::cancel(std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto& entry : running_) {
    // A claimed entry is already storing its turn, so it is skipped and not counted as found.
    // Entries sharing a turn id are all stopped.
    if (entry.turn_id != turn_id || entry.claimed) continue;
    entry.stop.request_stop();
    found = true;
  }
  return found;
}

RunningAnswers& running_answers() {
  static RunningAnswers answers;
  return answers;
}

}  // namespace corvia::app
