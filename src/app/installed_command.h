#pragma once

#include "cli/opt.h"

namespace tolvane::app {

// The run of an installed command (`External`): the run's `Output`, logging
// with its guard, the launcher, and the printed error of a failed launch.
// Returns the exit status when the launcher returns instead of ending the
// process itself.
int run_installed_command(const cli::Opt& opt, const cli::External& command);

}  // namespace tolvane::app
