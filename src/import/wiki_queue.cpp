/*
 * Serialises writers per key: each key keeps a first-come line of ticket numbers under one mutex,
 * and the ticket at the front holds the turn. wait and try_take add a ticket and return a Turn. A
 * Turn's destructor calls leave, which drops the ticket, removes a line once it is empty and wakes
 * every waiter. Each waiter then checks again, under the lock, whether its own ticket is now at
 * the front.
 */
#include "import/wiki_queue.hpp"

#include <algorithm>

namespace corvia::importer {

WikiQueue::Turn::~Turn() {
  // A moved-from Turn has a null queue_, so only the last owner gives the ticket back.
  if (queue_ != nullptr) queue_->leave(key_, ticket_);
}

std::optional<WikiQueue::Turn> WikiQueue::wait(const std::string& key, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  auto& line = lines_[key];
  line.push_back(ticket);
  // The wait returns the predicate's final value, so a turn reached just as a stop arrives is
  // still taken.
  if (changed_.wait(lock, stop, [&] { return lines_[key].front() == ticket; })) return Turn(*this, key, ticket);
  lock.unlock();
  // Called after unlocking because leave takes mutex_ itself.
  leave(key, ticket);
  return std::nullopt;
}

std::optional<WikiQueue::Turn> WikiQueue::try_take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& line = lines_[key];
  // A non-empty line means someone holds or waits for the turn.
  if (!line.empty()) return std::nullopt;
  const std::uint64_t ticket = next_ticket_++;
  line.push_back(ticket);
  return Turn(*this, key, ticket);
}

std::size_t WikiQueue::waiting(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second.size();
}

void WikiQueue::leave(const std::string& key, std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    const auto it = lines_.find(key);
    if (it == lines_.end()) return;
    std::erase(it->second, ticket);
    if (it->second.empty()) lines_.erase(it);
  }
  changed_.notify_all();
}

std::string wiki_queue_key(const std::filesystem::path& wiki_folder) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(wiki_folder, ec);
  return (ec ? wiki_folder : canonical).string();
}

WikiQueue& wiki_queue() {
  static WikiQueue queue;
  return queue;
}

}  // namespace corvia::importer
