#pragma once

// `upgrade`: brings installed commands to the newest version the package index offers.

#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"

namespace tolvane::commands {

base::Status upgrade_packages(const cli::UpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run);

}  // namespace tolvane::commands
