#pragma once

// Work items run side by side on a few threads, for calls that mostly wait
// on a device (fsync): the caller's thread takes part, and when no thread
// can be started it does all the work alone.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tolvane::base {

// Runs `work(i)` for every `i` below `count` on up to `max_threads` threads
// (the caller's among them) and returns when all are done: the position of
// the first item that failed and its error. An exception thrown by an item
// is that item's failure.
std::optional<std::pair<std::size_t, Error>> run_side_by_side(std::size_t count, std::size_t max_threads,
                                                              const std::function<Status(std::size_t)>& work);

}  // namespace tolvane::base
