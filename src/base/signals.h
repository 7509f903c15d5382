#pragma once

// Signal actions the process sets for itself. Every action other than the
// default is recorded, so that a child started while nothing but the core
// runs in the process resets just those signals before its program starts
// (`process::SignalReset::Recorded`) instead of looking at every signal.

#include <signal.h>

namespace tolvane::base {

// sigaction() for `sig`, recording `sig` unless the action is the default;
// the system's result (0, or -1 with errno set).
int set_signal_action(int sig, const struct sigaction& action);

// The signals given an action other than the default so far (they stay in
// the set when set back to the default later).
sigset_t changed_signals();

}  // namespace tolvane::base
