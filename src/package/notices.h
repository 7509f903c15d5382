#pragma once

// What the package store tells the user while it works, beyond its result:
// warnings about files it had to leave (a removal that skipped a line of a
// list, a stale file that could not go) and that it waits for a lock. The
// store knows nothing of the run's output; a command sets where these go
// for as long as a `StoreNotices` value lives. Without one they only reach
// the log.

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::package {

struct StoreNoticeSinks {
  std::function<void(std::string_view)> warning;
  // "Waiting for ...": once per wait, after about a second.
  std::function<void(std::string_view)> waiting;
};

class StoreNotices {
 public:
  explicit StoreNotices(StoreNoticeSinks sinks);
  StoreNotices(const StoreNotices&) = delete;
  StoreNotices& operator=(const StoreNotices&) = delete;
  ~StoreNotices();
};

// A warning about a file of the store (logged as well).
void store_warning(std::string_view text);
// Says that the run waits for a lock (logged as well).
void store_waiting(std::string_view text);

}  // namespace tolvane::package
