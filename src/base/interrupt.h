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

#include <signal.h>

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

// While it lives, the calling thread holds termination requests back, and a
// thread started meanwhile holds them back for good. Every thread but the
// main one is started so: the system then hands each request to the main
// thread, whose next look sees it at once. A request that reached another
// thread would be passed on, while the main thread went on for a while
// (through the next rename of a commit, say).
class RequestsHeldByNewThreads {
 public:
  RequestsHeldByNewThreads();
  ~RequestsHeldByNewThreads();
  RequestsHeldByNewThreads(const RequestsHeldByNewThreads&) = delete;
  RequestsHeldByNewThreads& operator=(const RequestsHeldByNewThreads&) = delete;

 private:
  sigset_t before_;
};

}  // namespace tolvane::base
