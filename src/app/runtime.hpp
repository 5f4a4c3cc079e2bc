#pragma once
// The executors of commands: the command pool for asynchronous commands and the blocking
// pool for long blocking work (an import holds one of its threads from start to end).

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <future>

namespace corvia::app {

class Runtime {
 public:
  explicit Runtime(std::size_t command_threads = 4, std::size_t blocking_threads = 4)
      : command_pool_(command_threads), blocking_pool_(blocking_threads) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Finishes every posted task before the pools go.
  ~Runtime() {
    command_pool_.join();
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

 private:
  asio::thread_pool command_pool_;
  asio::thread_pool blocking_pool_;
};

}  // namespace corvia::app
