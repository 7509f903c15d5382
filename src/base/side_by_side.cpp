/*
 * Threads draw indexes from one shared counter until it reaches the count, so a slow item holds up
 * only its own thread. A failure is noted under a mutex and stops no other item.
 */
#include "base/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/interrupt.h"

namespace tolvane::base {

std::optional<std::pair<std::size_t, Error>> run_side_by_side(std::size_t count, std::size_t max_threads,
                                                              const std::function<Status(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::optional<std::pair<std::size_t, Error>> failed;
  auto fail_at = [&](std::size_t i, Error error) {
    std::lock_guard guard(failed_mutex);
    // The lowest index wins, whatever order the failures arrive in.
    if (!failed || i < failed->first) failed.emplace(i, std::move(error));
  };
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        if (auto done = work(i); !done) fail_at(i, done.error());
      } catch (...) {
        fail_at(i, thread_failure("A worker thread"));
      }
    }
  };
  std::vector<std::thread> helpers;
  // The caller is one of the threads: 3 items with `max_threads` 8 give min(8, 3) - 1 = 2 helpers;
  // `max_threads` 0 counts as 1 and gives none.
  const std::size_t wanted = count == 0 ? 0 : std::min(std::max<std::size_t>(max_threads, 1), count) - 1;
  {
    const RequestsHeldByNewThreads held;
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        helpers.emplace_back(worker);
      } catch (...) {
        break;  // fewer helpers: this thread does the rest
      }
    }
  }
  worker();
  for (auto& helper : helpers) helper.join();
  return failed;
}

}  // namespace tolvane::base
