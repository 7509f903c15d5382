#pragma once

// Exclusive locks (flock) that a run waits for, and who holds them.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

// Takes an exclusive lock on `fd`, waiting as long as another process holds
// one. When the lock is not free after `patience`, `on_long_wait` is called
// once with the process holding it (`lock_holder`), then the wait goes on.
// A termination request (see base/interrupt.h) ends the wait with its error
// whatever moment it lands, during `on_long_wait` included (seen after
// REQUEST_LOOK_INTERVAL at most). The calling thread gets the first
// real-time signal while it waits, blocked outside the waiting call itself.
Status lock_exclusive(int fd, std::chrono::milliseconds patience, const std::function<void(pid_t)>& on_long_wait);

// The process holding a flock on the file of `fd`, as the kernel's lock
// table (/proc/locks) shows it to this process; 0 when it cannot tell (no
// lock table, a holder in a pid namespace this process cannot see).
pid_t lock_holder(int fd);

// What a run says when it waits for a lock: "Waiting for <what>, held by
// process N", or "Waiting for <what>" when the holder cannot be told (0).
std::string waiting_for_lock(std::string_view what, pid_t holder);

// Takes an exclusive lock on `fd` when no one holds one now, without
// waiting; whether it did.
bool try_lock_exclusive(int fd);

}  // namespace tolvane::base
