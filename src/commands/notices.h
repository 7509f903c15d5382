#pragma once

// What a built-in command tells the user while it works, beyond its result:
// the package store's warnings and waits (package/notices.h), and a wait for
// the configuration's edit lock. In text mode they go to standard error,
// which the user sees even when the bars are hidden; in the JSON modes a
// wait is a "log" message, and warnings follow the rule of the package
// commands' warnings and are left out.

#include <memory>
#include <string_view>

#include "output/output.h"
#include "package/notices.h"

namespace tolvane::commands {

// Says that the run waits for a lock; a termination request that comes
// while the line waits for room in a full pipe ends the writing.
void print_waiting(const output::Output& output, std::string_view text);

// Where the store's notices go during a command.
package::StoreNoticeSinks store_notice_sinks(const std::shared_ptr<output::Output>& output);

}  // namespace tolvane::commands
