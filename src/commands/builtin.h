#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::commands {

// Runs the handler of a built-in command. Commands whose handlers this build
// does not have yet end with an error saying so.
base::Status run_builtin_command(const cli::BuiltinCommand& command,
                                 const std::optional<config::ModifierConfig>& modifier,
                                 const std::shared_ptr<output::Output>& output);

}  // namespace tolvane::commands
