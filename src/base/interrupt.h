#pragma once

// Termination requests (SIGINT, SIGTERM, SIGHUP) during a built-in command.
//
// The handler only records the signal: long operations ask
// `check_interrupted` between steps and unwind with its error, so the
// destructors of temporary folders and staged files remove them, and the
// entry point then ends the run with the signal itself. A second request
// while the first is being handled ends the run at once; the next run that
// changes the home sweeps what that one left.
//
// The state lives in the executable; the package module reaches it through
// these functions.

#include <chrono>

#include "base/error.h"

namespace tolvane::base {

// How long a wait that a termination request must end goes at most without
// looking at the request: a request that lands just before the wait blocks
// (or whose handler runs late, as a sanitizer makes it) is seen after this.
inline constexpr std::chrono::milliseconds REQUEST_LOOK_INTERVAL{50};

// Installs the handlers. Called once, on the main thread: a request that
// reaches another thread is passed on to the main thread, so that a system
// call it is blocked in returns.
void install_interrupt_handlers();

// The recorded signal, 0 when none arrived.
int interrupted_signal();

// Fails with the error "Interrupted" once a signal was recorded.
Status check_interrupted();

// Ends the process with the recorded signal (default action restored), so
// its parent sees the conventional status; returns when none was recorded.
void reraise_interrupt();

}  // namespace tolvane::base
