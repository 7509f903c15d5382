#include "commands/builtin.h"

#include <fmt/format.h>

#include "commands/config_command.h"
#include "commands/install.h"
#include "commands/list.h"
#include "commands/prepare_offline.h"
#include "commands/search.h"
#include "commands/self_upgrade.h"
#include "commands/uninstall.h"
#include "commands/upgrade.h"
#include "package/store_transaction.h"

namespace tolvane::commands {

base::Status run_builtin_command(const cli::BuiltinCommand& command,
                                 const std::optional<config::ModifierConfig>& modifier,
                                 const std::shared_ptr<output::Output>& output) {
  // A command that changes many packages reads who owns what once, not once
  // per package.
  const package::StoreSession session;
  return std::visit(
      [&](const auto& opts) -> base::Status {
        using T = std::decay_t<decltype(opts)>;
        if constexpr (std::is_same_v<T, cli::ConfigOpts>) {
          return config_command(opts, *output);
        } else if constexpr (std::is_same_v<T, cli::InstallOpts>) {
          return install_command(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::UpgradeOpts>) {
          return upgrade_packages(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::UninstallOpts>) {
          return uninstall_packages(opts, output);
        } else if constexpr (std::is_same_v<T, cli::PrepareOfflineSourceOpts>) {
          return prepare_offline_source(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::SearchOpts>) {
          return search_commands(opts, modifier, *output);
        } else if constexpr (std::is_same_v<T, cli::ListOpts>) {
          return list_commands(opts, modifier, *output);
        } else if constexpr (std::is_same_v<T, cli::SelfUpgradeOpts>) {
          return self_upgrade(opts, modifier, output);
        } else {
          // Installed commands never reach the module: the core launches them.
          return base::fail("Installed commands are launched by the core");
        }
      },
      command);
}

}  // namespace tolvane::commands
