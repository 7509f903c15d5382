/*
 * Declares the entry point that removes the named commands' packages in turn and refuses the whole
 * request if it names the core.
 */
#pragma once

// `uninstall` (alias `remove`): removes installed commands.

#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"

namespace tolvane::commands {

base::Status uninstall_packages(const cli::UninstallOpts& opts, const std::shared_ptr<output::Output>& output,
                                package::StoreRun& run);

}  // namespace tolvane::commands
