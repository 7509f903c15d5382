/*
 * Routes a parsed subcommand by its variant alternative, so that here only a built-in command pays
 * for loading the package module.
 */
#include "app/dispatch.h"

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
  // A failed load becomes the command's own result, and the table is not touched.
  if (!module) return base::fail(module.error());
  return (*module)->run_builtin_command(command, modifier, output);
}

}  // namespace tolvane::app
