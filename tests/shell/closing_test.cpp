// Closing the window during an import: every import is asked to stop, the caller (the GTK
// thread in the window) is never held, and the loop is told to end only once no import runs,
// or at the limit. Real threads stand in for the imports, each holding its registration in a
// list of its own as the import command does, and a queue stands in for the event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/running_imports.hpp"
#include "shell/closing.hpp"

namespace corvia::shell {
namespace {

using namespace std::chrono_literals;

// The event loop: jobs posted from any thread wait here until the test runs them on its own.
class Loop {
 public:
  PostToLoop poster() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
      }
      posted_.notify_all();
    };
  }
  // Runs the next job on this thread, waiting at most `limit` for one; false when none came.
  bool run_one(std::chrono::milliseconds limit) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_for(lock, limit, [&] { return !jobs_.empty(); })) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> jobs_;
};

// An import that runs until it is asked to stop and then until the test lets it end (the
// file being stored, the helpers being killed); it leaves the list when it ends.
class FakeImport {
 public:
  FakeImport(app::RunningImports& imports, std::int64_t wiki_id) {
    auto registration = imports.start(wiki_id);
    token_ = registration->token();
    thread_ = std::thread([registration = std::move(registration), ended = release_.get_future()]() mutable {
      ended.wait();
      registration.reset();
    });
  }
  ~FakeImport() {
    end();
    thread_.join();
  }
  void end() {
    if (!ended_) release_.set_value();
    ended_ = true;
  }
  [[nodiscard]] bool asked_to_stop() const { return token_.stop_requested(); }

 private:
  std::promise<void> release_;
  bool ended_ = false;
  std::stop_token token_;
  std::thread thread_;
};

struct Outcome {
  int calls = 0;
  std::optional<bool> idle;
  std::thread::id thread;
};

std::function<void(bool)> record(Outcome& outcome) {
  return [&outcome](bool idle) {
    ++outcome.calls;
    outcome.idle = idle;
    outcome.thread = std::this_thread::get_id();
  };
}

TEST(CloseDuringImport, WithNoImportRunningTheWindowClosesAtOnceAndNothingIsPosted) {
  app::RunningImports imports;
  Loop loop;
  Outcome outcome;
  EXPECT_FALSE(stop_imports_then(imports, close_wait_limit, loop.poster(), record(outcome)));
  // An import that has already ended counts for nothing either.
  {
    FakeImport finished(imports, 1);
    finished.end();
  }
  EXPECT_FALSE(stop_imports_then(imports, close_wait_limit, loop.poster(), record(outcome)));
  EXPECT_FALSE(loop.run_one(100ms));
  EXPECT_EQ(outcome.calls, 0);
}

TEST(CloseDuringImport, StopsEveryImportReturnsAtOnceAndEndsTheLoopOnlyWhenTheLastHasEnded) {
  app::RunningImports imports;
  Loop loop;
  Outcome outcome;
  FakeImport first(imports, 1);
  FakeImport second(imports, 2);
  FakeImport same_wiki(imports, 1);

  // The imports end only after the call has returned: a call that waited for them itself
  // would come back at the limit (20 s) and report them still running.
  ASSERT_TRUE(stop_imports_then(imports, close_wait_limit, loop.poster(), record(outcome)));
  EXPECT_TRUE(first.asked_to_stop());
  EXPECT_TRUE(second.asked_to_stop());
  EXPECT_TRUE(same_wiki.asked_to_stop());

  first.end();
  second.end();
  EXPECT_FALSE(loop.run_one(200ms)) << "the loop was told to end while an import still ran";
  EXPECT_EQ(outcome.calls, 0);

  same_wiki.end();
  ASSERT_TRUE(loop.run_one(10s));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.idle, true);
  // Called through the loop, on its thread, never on the thread that waited.
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  EXPECT_FALSE(loop.run_one(100ms));
  EXPECT_EQ(imports.count(), 0u);
}

TEST(CloseDuringImport, AnImportThatDoesNotStopEndsTheWaitAtTheLimit) {
  app::RunningImports imports;
  Loop loop;
  Outcome outcome;
  FakeImport stuck(imports, 3);
  ASSERT_TRUE(stop_imports_then(imports, 150ms, loop.poster(), record(outcome)));
  EXPECT_TRUE(stuck.asked_to_stop());
  ASSERT_TRUE(loop.run_one(10s));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.idle, false);
  EXPECT_EQ(imports.count(), 1u);
}

}  // namespace
}  // namespace corvia::shell
