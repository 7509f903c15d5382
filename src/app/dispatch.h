#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::app {

// Hands the subcommand to its handler: installed commands to the launcher
// (in the lean core), built-in commands to the package module.
base::Status dispatch(const cli::BuiltinCommand& command, const cli::CommonArguments& common,
                      const std::optional<config::ModifierConfig>& modifier,
                      const std::shared_ptr<output::Output>& output);

}  // namespace tolvane::app
