#pragma once
// The executors of commands: the command pool for asynchronous commands, the blocking pool
// for long blocking work (an import holds one of its threads from start to end), and the
// wikis' lanes for a wiki's conversation, read and written in the order it was asked for.

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "sync/watch.hpp"

namespace corvia::app {

class Runtime {
 public:
  explicit Runtime(std::size_t command_threads = 4, std::size_t blocking_threads = 4, std::size_t lane_threads = 2)
      : command_pool_(command_threads), blocking_pool_(blocking_threads), lane_pool_(lane_threads) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Finishes every posted task before the pools go. The command pool first: its tasks may
  // wait for a lane's task or for the blocking pool, never the other way round. The watch
  // before them all: its sync is stopped and waited for, and no report of it reaches the
  // event sink of the front end, which may go right after the runtime.
  ~Runtime() {
    {
      std::lock_guard lock(watch_mutex_);
      watch_.reset();
    }
    command_pool_.join();
    lane_pool_.join();
    blocking_pool_.join();
  }

  void spawn(std::function<void()> task) { asio::post(command_pool_, std::move(task)); }

  // Runs `work` on the blocking pool; the future carries its result or its exception.
  template <typename F>
  auto spawn_blocking(F work) -> std::future<decltype(work())> {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto future = task->get_future();
    asio::post(blocking_pool_, [task] { (*task)(); });
    return future;
  }

  // Runs `task` on the lane of wiki `wiki_id`: the tasks of one wiki run one at a time, in
  // the order they were posted, on the lanes' own threads (never the caller's, never the
  // command pool's); tasks of different wikis may run at the same time. A task that waits
  // for SQLite's busy time-out therefore holds up its own wiki's lane only.
  void spawn_in_order(std::int64_t wiki_id, std::function<void()> task) {
    {
      std::lock_guard lock(lanes_mutex_);
      ++lane_tasks_pending_;
    }
    asio::post(lane(wiki_id), [this, task = std::move(task)] {
      struct Done {
        Runtime* runtime;
        ~Done() { runtime->lane_task_done(); }
      } done{this};
      task();
    });
  }

  // Runs `work` on the wiki's lane, behind what was posted there before, and waits for its
  // result (its exception is thrown here). For a task of the command pool; never from a
  // lane's own task, which would wait for itself.
  template <typename F>
  auto run_in_order(std::int64_t wiki_id, F work) -> decltype(work()) {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto future = task->get_future();
    spawn_in_order(wiki_id, [task] { (*task)(); });
    return future.get();
  }

  // The window's watch of one wiki's folders ("watch_wiki"): made by `make` on first use, then
  // the same one.
  sync::Watch& watch(const std::function<std::unique_ptr<sync::Watch>()>& make) {
    std::lock_guard lock(watch_mutex_);
    if (!watch_) watch_ = make();
    return *watch_;
  }

  // The watch when one was made, else none.
  sync::Watch* current_watch() {
    std::lock_guard lock(watch_mutex_);
    return watch_.get();
  }

  // Waits until every lane task posted so far has run, at most `limit`. True when they all
  // ran. The window calls it before the process ends, so that a conversation write the
  // page asked for just before closing is not lost.
  bool wait_for_lanes(std::chrono::milliseconds limit) {
    std::unique_lock lock(lanes_mutex_);
    return lanes_idle_.wait_for(lock, limit, [this] { return lane_tasks_pending_ == 0; });
  }

 private:
  using Lane = asio::strand<asio::thread_pool::executor_type>;

  Lane& lane(std::int64_t wiki_id) {
    std::lock_guard lock(lanes_mutex_);
    auto it = lanes_.find(wiki_id);
    if (it == lanes_.end()) it = lanes_.emplace(wiki_id, asio::make_strand(lane_pool_)).first;
    return it->second;
  }

  void lane_task_done() {
    std::lock_guard lock(lanes_mutex_);
    if (--lane_tasks_pending_ == 0) lanes_idle_.notify_all();
  }

  asio::thread_pool command_pool_;
  asio::thread_pool blocking_pool_;
  asio::thread_pool lane_pool_;
  // One strand per wiki that has had a lane task; a handful of small objects that live as
  // long as the runtime (entries are never removed, so a reference to one stays valid).
  std::mutex lanes_mutex_;
  std::map<std::int64_t, Lane> lanes_;
  std::size_t lane_tasks_pending_ = 0;
  std::condition_variable lanes_idle_;
  std::mutex watch_mutex_;
  std::unique_ptr<sync::Watch> watch_;
};

}  // namespace corvia::app
