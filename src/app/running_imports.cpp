/*
 * Tracks running imports as a mutex-guarded list of wiki id and stop source pairs. start or
 * start_alone appends an entry and returns a registration. Its destructor erases the entry and
 * wakes wait_until_idle, so cancel_all followed by wait_until_idle waits for the stopped imports
 * to leave.
 */
#include "app/running_imports.hpp"

namespace corvia::app {

RunningImports::Registration::~Registration() {
  std::lock_guard lock(owner_->mutex_);
  owner_->running_.erase(entry_);
  owner_->changed_.notify_all();
}

std::shared_ptr<RunningImports::Registration> RunningImports::start(std::int64_t wiki_id) {
  std::lock_guard lock(mutex_);
  // A list, not a vector: the iterator a registration keeps stays valid while other entries are
  // added and erased.
  running_.emplace_back(wiki_id, std::stop_source());
  return std::make_shared<Registration>(*this, std::prev(running_.end()));
}

std::shared_ptr<RunningImports::Registration> RunningImports::start_alone(std::int64_t wiki_id) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the append, so two concurrent calls for one wiki cannot both
  // register.
  for (const auto& entry : running_) {
    if (entry.first == wiki_id) return nullptr;
  }
  running_.emplace_back(wiki_id, std::stop_source());
  return std::make_shared<Registration>(*this, std::prev(running_.end()));
}

bool RunningImports::running(std::int64_t wiki_id) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : running_) {
    if (entry.first == wiki_id) return true;
  }
  return false;
}

bool RunningImports::cancel(std::int64_t wiki_id) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto& [id, source] : running_) {
    if (id != wiki_id) continue;
    source.request_stop();
    found = true;
  }
  return found;
}

std::size_t RunningImports::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& entry : running_) entry.second.request_stop();
  // The count includes imports already asked to stop; they stay in the list until their
  // registrations go.
  return running_.size();
}

bool RunningImports::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return running_.empty(); });
}

std::size_t RunningImports::count() {
  std::lock_guard lock(mutex_);
  return running_.size();
}

RunningImports& running_imports() {
  static RunningImports imports;
  return imports;
}

}  // namespace corvia::app
