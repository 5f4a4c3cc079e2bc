#pragma once
// One writer at a time on a wiki's index within this process. An import, a sync, and whatever
// else rewrites a wiki's documents take the wiki's turn first: a second one asked for while
// one runs waits behind it, in the order they asked, instead of interleaving its files with
// the first's (two walks deciding from one state what to remove or import would undo each
// other's work). SQLite keeps each transaction whole whatever happens; this keeps the work.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace corvia::importer {

class WikiQueue {
 public:
  // The right to write to one wiki, held until destroyed.
  class Turn {
   public:
    Turn(WikiQueue& queue, std::string key, std::uint64_t ticket)
        : queue_(&queue), key_(std::move(key)), ticket_(ticket) {}
    Turn(Turn&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), key_(std::move(other.key_)), ticket_(other.ticket_) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    WikiQueue* queue_;
    std::string key_;
    std::uint64_t ticket_;
  };

  // Waits for the turn on the wiki whose folder is `key`; none when `stop` is requested
  // first (the place in line is given up).
  [[nodiscard]] std::optional<Turn> wait(const std::string& key, std::stop_token stop = {});
  // The turn at once when nobody holds or waits for one on `key`; none otherwise. For a change
  // that refuses rather than waits (removing a document while an import writes).
  [[nodiscard]] std::optional<Turn> try_take(const std::string& key);
  // How many hold or wait for a turn on `key` (tests).
  [[nodiscard]] std::size_t waiting(const std::string& key);

 private:
  void leave(const std::string& key, std::uint64_t ticket);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t next_ticket_ = 0;
  // Per wiki, the tickets in line; the first holds the turn.
  std::map<std::string, std::deque<std::uint64_t>> lines_;
};

// The process's queue.
[[nodiscard]] WikiQueue& wiki_queue();

// The key of a wiki's turn: its folder as the system names it (a folder reached by two
// spellings is one wiki).
[[nodiscard]] std::string wiki_queue_key(const std::filesystem::path& wiki_folder);

}  // namespace corvia::importer
