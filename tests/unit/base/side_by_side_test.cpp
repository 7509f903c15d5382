#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/side_by_side.h"

namespace tolvane::base {
namespace {

TEST(SideBySide, EveryItemRunsOnceOnSeveralThreads) {
  std::mutex mutex;
  std::condition_variable started;
  std::vector<int> runs(50, 0);
  std::set<std::thread::id> threads;
  int in_flight = 0;
  int most_in_flight = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto failed = run_side_by_side(runs.size(), 4, [&](std::size_t i) -> Status {
    std::unique_lock lock(mutex);
    ++runs[i];
    threads.insert(std::this_thread::get_id());
    most_in_flight = std::max(most_in_flight, ++in_flight);
    started.notify_all();
    // Each item waits for a second one to be under way: on one thread
    // none ever is, and the first item's wait runs out.
    started.wait_until(lock, give_up, [&] { return most_in_flight >= 2; });
    --in_flight;
    return {};
  });
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(runs, std::vector<int>(50, 1));
  EXPECT_GE(most_in_flight, 2) << "no two items ran at once";
  EXPECT_LE(threads.size(), 4U);
  EXPECT_EQ(run_side_by_side(0, 4, [](std::size_t) -> Status { return fail("never"); }), std::nullopt);
}

// A worker's exception would end the process; it is that item's failure,
// and the first failure by position is the answer whoever ran it.
TEST(SideBySide, AnExceptionIsTheFailureOfItsItem) {
  struct Case {
    std::size_t throws_at;
    std::size_t fails_at;
    std::size_t first;
    std::string message;
  };
  for (const Case& c : {Case{3, 9, 3, "A worker thread failed: disk on fire"},
                        Case{9, 3, 3, "item 3"},
                        Case{0, 1, 0, "A worker thread failed: disk on fire"}}) {
    std::atomic<int> ran{0};
    const auto failed = run_side_by_side(12, 4, [&](std::size_t i) -> Status {
      ++ran;
      if (i == c.throws_at) throw std::runtime_error("disk on fire");
      if (i == c.fails_at) return fail("item " + std::to_string(i));
      return {};
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first, c.first);
    EXPECT_EQ(failed->second.message(), c.message);
    EXPECT_EQ(ran.load(), 12);
  }
  const auto odd = run_side_by_side(2, 2, [](std::size_t i) -> Status {
    if (i == 1) throw 42;
    return {};
  });
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->second.message(), "A worker thread failed: an unknown exception");
}

}  // namespace
}  // namespace tolvane::base
