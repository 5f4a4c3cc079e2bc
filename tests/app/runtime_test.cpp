#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "app/runtime.hpp"

namespace corvia::app {
namespace {

using namespace std::chrono_literals;

// Tasks of one wiki, posted quickly from one thread as the window posts the page's calls:
// they run one at a time, in the order posted, never on the posting thread.
TEST(WikiLanes, TasksOfOneWikiRunOneAtATimeInTheOrderPosted) {
  Runtime runtime(2, 1, 4);  // more lane threads than needed: order must not depend on there being one
  constexpr int kTasks = 500;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, on_caller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn_in_order(7, [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() == caller) on_caller = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(runtime.wait_for_lanes(60s));
  std::vector<int> posted(kTasks);
  std::iota(posted.begin(), posted.end(), 0);
  EXPECT_EQ(order, posted);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
}

// A wiki whose lane is stuck (its write waits for SQLite's lock) holds up that wiki only;
// run_in_order, as an answered question stores its turn, waits behind what was posted before.
TEST(WikiLanes, AStuckLaneHoldsUpItsOwnWikiOnly) {
  Runtime runtime(2, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false};
  runtime.spawn_in_order(1, [released, &first_done] {
    released.wait();
    first_done = true;
  });
  std::promise<void> other;
  runtime.spawn_in_order(2, [&other] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(60s), std::future_status::ready);

  // From a pool thread, as the question's command does.
  auto stored = std::async(std::launch::async, [&] { return runtime.run_in_order(1, [&] { return first_done.load(); }); });
  EXPECT_EQ(stored.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(runtime.wait_for_lanes(50ms));  // still work to do
  release.set_value();
  ASSERT_EQ(stored.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stored.get());  // it ran after the task posted before it
  EXPECT_TRUE(runtime.wait_for_lanes(60s));
}

TEST(WikiLanes, RunInOrderCarriesTheResultAndTheException) {
  Runtime runtime(1, 1, 1);
  EXPECT_EQ(runtime.run_in_order(3, [] { return 42; }), 42);
  EXPECT_THROW(runtime.run_in_order(3, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(runtime.run_in_order(3, [] { return 7; }), 7);  // the lane goes on after a throw
}

}  // namespace
}  // namespace corvia::app
