#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"

namespace tolvane::commands {

// The `install` command: refuses the command "core", installs the
// `--tarball` files first, then the requested commands.
base::Status install_command(const cli::InstallOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                             const std::shared_ptr<output::Output>& output, package::StoreRun& run);

// Installs package tarballs, in the order given, under the task
// "install_tarballs". Each one is unpacked and verified, must be built for
// the running platform, and replaces an installed package of the same name
// only once it has been verified. `allow_core` admits the core package
// ("tolvane"; `self-upgrade --from-tarball`).
base::Status install_tarballs(const std::vector<std::filesystem::path>& paths, bool allow_core,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run);

// The share of entry `index` of `count`, as the percentage of a list task.
std::uint32_t list_percentage(std::size_t index, std::size_t count);

}  // namespace tolvane::commands
