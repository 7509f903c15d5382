#pragma once

namespace tolvane::app {

// The whole run of the core: from the process arguments to the exit status.
int run_main(int argc, char** argv);

}  // namespace tolvane::app
