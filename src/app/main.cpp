#include "app/main.h"

#include <csignal>

namespace tolvane::app {

int run_main(int /*argc*/, char** /*argv*/) {
  // A write to a closed pipe must be an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

}  // namespace tolvane::app
