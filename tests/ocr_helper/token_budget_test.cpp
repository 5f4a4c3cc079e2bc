// The import's budget of busy threads as the OCR helper sees it: the application lends tokens
// over a socket, the helper's extra page workers run only while they hold one, and whatever a
// helper holds comes back when it ends, even when it is killed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "documents/pdf.hpp"
#include "import/thread_budget.hpp"
#include "ordered_pool.hpp"
#include "token_channel.hpp"

namespace {

namespace fs = std::filesystem;
using corvia::importer::ThreadBudget;
using corvia::ocr::ExtractionFailure;
using corvia::ocr::TokenChannel;

struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = ends[0];
    theirs = ends[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};

// Bytes that arrive on `fd` within `ms` milliseconds of each other, up to `most` of them.
std::string arrived(int fd, int ms, std::size_t most = 16) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (out.size() < most && ::poll(&p, 1, ms) > 0) {
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t free_tokens(ThreadBudget& budget) {
  std::size_t n = 0;
  while (budget.try_acquire()) ++n;
  for (std::size_t i = 0; i < n; ++i) budget.release();
  return n;
}

TEST(ThreadBudget, LendsOnlyFreeTokensAndTakesBackWhatAHelperHeldWhenItGoes) {
  auto budget = ThreadBudget::make(3).value();
  ASSERT_TRUE(budget->acquire({}));  // a reader of the import holds one
  SocketPair helper;
  std::jthread lender([&](std::stop_token stop) { budget->lend(helper.ours, stop); });

  ASSERT_EQ(::send(helper.theirs, "rrr", 3, 0), 3);
  std::string grants = arrived(helper.theirs, 300);
  EXPECT_EQ(grants, "gg");  // two were free, the third request waits
  budget->release();         // the reader is done
  grants = arrived(helper.theirs, 2000, 1);
  EXPECT_EQ(grants, "g");
  EXPECT_EQ(free_tokens(*budget), 0u);
  ASSERT_EQ(::send(helper.theirs, "d", 1, 0), 1);  // one page done
  for (int i = 0; i < 200 && free_tokens(*budget) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(free_tokens(*budget), 1u);

  // The helper ends (or is killed) holding two: both come back.
  ::close(helper.theirs);
  helper.theirs = -1;
  lender.join();
  EXPECT_EQ(free_tokens(*budget), 3u);
  EXPECT_LE(budget->peak_in_use(), 3u);
  EXPECT_EQ(budget->lent_total(), 3u);
}

// A helper that asked for a token and was killed before the grant: the grant fails quietly
// (no SIGPIPE ends the application) and the token stays in the budget.
TEST(ThreadBudget, AGrantToAHelperThatIsGoneIsTakenBack) {
  auto budget = ThreadBudget::make(1).value();
  SocketPair helper;
  ASSERT_EQ(::send(helper.theirs, "r", 1, 0), 1);
  ::close(helper.theirs);
  helper.theirs = -1;
  budget->lend(helper.ours, {});
  EXPECT_EQ(free_tokens(*budget), 1u);
}

// The writer waits urgently: a token that comes free goes to it, not to a reader or a helper
// that waited longer.
TEST(ThreadBudget, AnUrgentWaiterGetsTheNextFreeToken) {
  auto budget = ThreadBudget::make(1).value();
  ASSERT_TRUE(budget->try_acquire());
  SocketPair helper;
  ASSERT_EQ(::send(helper.theirs, "r", 1, 0), 1);
  std::jthread lender([&](std::stop_token stop) { budget->lend(helper.ours, stop); });
  std::mutex mutex;
  std::vector<std::string> order;
  std::jthread reader([&] {
    ASSERT_TRUE(budget->acquire({}));
    std::lock_guard lock(mutex);
    order.push_back("reader");
  });
  std::atomic<bool> writer_may_go{false};
  std::jthread writer([&] {
    ASSERT_TRUE(budget->acquire({}, ThreadBudget::Priority::urgent));
    {
      std::lock_guard lock(mutex);
      order.push_back("writer");
    }
    while (!writer_may_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    budget->release();
  });
  while (budget->urgent_waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  budget->release();
  // Right after the release nobody but the urgent waiter may take it.
  const bool taken_by_another = budget->try_acquire();
  EXPECT_FALSE(taken_by_another);
  if (taken_by_another) budget->release();
  writer_may_go = true;
  // Whoever takes the token first is recorded (the helper by its grant); the writer gives its
  // token back at once, the helper when told to.
  std::string first;
  for (int i = 0; i < 2000 && first.empty(); ++i) {
    {
      std::lock_guard lock(mutex);
      if (!order.empty()) first = order[0];
    }
    // A grant seen while nobody has recorded anything went to the helper first.
    if (first.empty() && !arrived(helper.theirs, 1, 1).empty()) {
      std::lock_guard lock(mutex);
      first = order.empty() ? "helper" : order[0];
      ASSERT_EQ(::send(helper.theirs, "d", 1, 0), 1);
    }
  }
  EXPECT_EQ(first, "writer");
  writer.join();
  // The helper's and the reader's turns follow; let the reader finish whatever the helper does.
  if (!arrived(helper.theirs, 100, 1).empty()) ASSERT_EQ(::send(helper.theirs, "d", 1, 0), 1);
  reader.join();
  EXPECT_EQ(order.back(), "reader");
  budget->release();
  lender.request_stop();
}

// The pool's extra workers against a real lender: never more jobs at once than one plus the
// tokens free in the budget, every job done, answers in order; with no token free the first
// worker does everything.
TEST(TokenPool, ExtraWorkersRunOnlyOnLentTokens) {
  struct Case {
    std::size_t budget, held_by_others, workers;
  };
  for (const Case c : {Case{3, 1, 6}, Case{2, 2, 4}, Case{4, 0, 3}}) {
    SCOPED_TRACE("budget " + std::to_string(c.budget) + ", held " + std::to_string(c.held_by_others));
    auto budget = ThreadBudget::make(c.budget).value();
    for (std::size_t i = 0; i < c.held_by_others; ++i) ASSERT_TRUE(budget->try_acquire());
    SocketPair pair;
    std::jthread lender([&](std::stop_token stop) { budget->lend(pair.ours, stop); });
    TokenChannel channel(pair.theirs);

    std::atomic<int> running{0}, most{0};
    std::mutex mutex;
    std::set<std::size_t> workers_used;
    constexpr std::size_t kJobs = 24;
    const auto job = [&](std::size_t worker, std::size_t index) -> std::expected<std::string, ExtractionFailure> {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        workers_used.insert(worker);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
      --running;
      return "pagina " + std::to_string(index);
    };
    const auto texts = corvia::ocr::run_in_order(kJobs, c.workers, job, &channel);
    ASSERT_TRUE(texts.has_value());
    ASSERT_EQ(texts->size(), kJobs);
    for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ((*texts)[i], "pagina " + std::to_string(i));
    const std::size_t free = c.budget - c.held_by_others;
    EXPECT_LE(static_cast<std::size_t>(most.load()), 1 + std::min(free, c.workers - 1));
    if (free == 0) EXPECT_EQ(workers_used, std::set<std::size_t>{0});
    if (free > 0) EXPECT_GT(budget->lent_total(), 0u);

    ::close(pair.theirs);  // the helper ends
    pair.theirs = -1;
    lender.join();
    EXPECT_EQ(free_tokens(*budget), free);
  }
}

const fs::path kHelper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
const fs::path kPdfFixtures = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";

// The real helper: with a budget it reads a scan exactly as without one, borrowing tokens for
// its extra workers; stopped while it holds some, they all come back.
TEST(TokenPool, RealHelperBorrowsAndGivesBack) {
  const fs::path scan = kPdfFixtures / "scan-italian.pdf";
  const auto alone = corvia::documents::extract_pdf_with_native_helper(kHelper, scan);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  auto budget = ThreadBudget::make(4).value();
  ASSERT_TRUE(budget->try_acquire());  // the reader's own token
  const auto shared = corvia::documents::extract_pdf_with_native_helper(kHelper, scan, {}, budget);
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(*shared, *alone);
  if (std::thread::hardware_concurrency() > 1) EXPECT_GT(budget->lent_total(), 0u);
  EXPECT_EQ(free_tokens(*budget), 3u);

  // One processor: the helper runs one worker and never borrows.
  if (std::thread::hardware_concurrency() < 2) return;
  std::stop_source stop;
  const std::size_t lent_before = budget->lent_total();
  std::jthread stopper([&](std::stop_token done) {
    while (!done.stop_requested() && budget->lent_total() == lent_before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.request_stop();
  });
  const auto stopped =
      corvia::documents::extract_pdf_with_native_helper(kHelper, kPdfFixtures / "scan-12.pdf", stop.get_token(), budget);
  stopper.request_stop();
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(free_tokens(*budget), 3u);
}

}  // namespace
