#pragma once

// What the package store tells the user while it works, beyond its result:
// warnings about files it had to leave (a removal that skipped a line of a
// list, a stale file that could not go) and that it waits for a lock. The
// store knows nothing of the run's output: a command's run
// (package/store_run.h) holds where its notices go. Without a sink they
// only reach the log.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::package {

struct StoreNoticeSinks {
  std::function<void(std::string_view)> warning;
  // "Waiting for ...": once per wait, after about a second.
  std::function<void(std::string_view)> waiting;
};

class StoreNotices {
 public:
  StoreNotices() = default;
  explicit StoreNotices(StoreNoticeSinks sinks) : sinks_(std::move(sinks)) {}

  // A warning about a file of the store (logged as well).
  void warning(std::string_view text) const;
  // Says that the run waits for a lock (logged as well).
  void waiting(std::string_view text) const;

 private:
  StoreNoticeSinks sinks_;
};

}  // namespace tolvane::package
