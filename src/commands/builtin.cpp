#include "commands/builtin.h"

#include <fmt/format.h>

#include "commands/config_command.h"
#include "commands/install.h"
#include "commands/prepare_offline.h"

namespace tolvane::commands {
namespace {

base::Status not_available(std::string_view command) {
  return base::fail(fmt::format("The command `{}` is not available in this build yet", command));
}

}  // namespace

base::Status run_builtin_command(const cli::BuiltinCommand& command,
                                 const std::optional<config::ModifierConfig>& modifier,
                                 const std::shared_ptr<output::Output>& output) {
  return std::visit(
      [&](const auto& opts) -> base::Status {
        using T = std::decay_t<decltype(opts)>;
        if constexpr (std::is_same_v<T, cli::ConfigOpts>) {
          return config_command(opts, *output);
        } else if constexpr (std::is_same_v<T, cli::InstallOpts>) {
          return install_command(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::UpgradeOpts>) {
          return not_available("upgrade");
        } else if constexpr (std::is_same_v<T, cli::UninstallOpts>) {
          return not_available("uninstall");
        } else if constexpr (std::is_same_v<T, cli::PrepareOfflineSourceOpts>) {
          return prepare_offline_source(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::SearchOpts>) {
          return not_available("search");
        } else if constexpr (std::is_same_v<T, cli::ListOpts>) {
          return not_available("list");
        } else if constexpr (std::is_same_v<T, cli::SelfUpgradeOpts>) {
          return not_available("self-upgrade");
        } else {
          // Installed commands never reach the module: the core launches them.
          return base::fail("Installed commands are launched by the core");
        }
      },
      command);
}

}  // namespace tolvane::commands
