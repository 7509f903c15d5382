#include "app/dispatch.h"

#include "base/interrupt.h"
#include "launcher/launch.h"
#include "app/package_module.h"

namespace tolvane::app {

base::Status dispatch(const cli::BuiltinCommand& command, const cli::CommonArguments& common,
                      const std::optional<config::ModifierConfig>& modifier,
                      const std::shared_ptr<output::Output>& output) {
  if (const auto* external = std::get_if<cli::External>(&command)) {
    return launcher::launch_subcommand(external->args, common, launcher::ignore_missing_from_env());
  }
  auto module = app::package_module();
  if (!module) return base::fail(module.error());
  // Commands that change installed packages take a termination request as
  // a request to stop cleanly: their temporary folders and staged files go
  // and every installed file stays wholly old or new (the entry point then
  // ends the run with the signal).
  if (std::holds_alternative<cli::InstallOpts>(command) || std::holds_alternative<cli::UpgradeOpts>(command) ||
      std::holds_alternative<cli::UninstallOpts>(command) || std::holds_alternative<cli::SelfUpgradeOpts>(command) ||
      std::holds_alternative<cli::PrepareOfflineSourceOpts>(command)) {
    base::install_interrupt_handlers();
  }
  return (*module)->run_builtin_command(command, modifier, output);
}

}  // namespace tolvane::app
