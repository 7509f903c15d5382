#pragma once

// `self-upgrade`: installs, upgrades, downgrades or reinstalls the core package itself.

#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"

namespace tolvane::commands {

base::Status self_upgrade(const cli::SelfUpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                          const std::shared_ptr<output::Output>& output, package::StoreRun& run);

}  // namespace tolvane::commands
