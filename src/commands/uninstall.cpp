/*
 * Removes the named commands' packages one by one, in the order given, under a single progress
 * task. All names are checked before the home directory is looked up and the run begins its
 * change, so a refused request alters nothing. The first interruption or failed removal ends the
 * loop, and the names after it are not tried.
 */
#include "commands/uninstall.h"

#include <fmt/format.h>

#include "base/interrupt.h"
#include "commands/install.h"
#include "commands/package_list_run.h"
#include "output/task.h"
#include "package/operations.h"
#include "package/package_name.h"

namespace tolvane::commands {

base::Status uninstall_packages(const cli::UninstallOpts& opts, const std::shared_ptr<output::Output>& output,
                                package::StoreRun& run) {
  // A list such as "foo core" is refused as a whole, before "foo" is removed.
  for (const auto& name : opts.subcommands) {
    if (name == package::CORE_COMMAND) {
      return base::fail("Cannot use 'uninstall' on 'core' package. Please use 'self-upgrade' to update 'core'.");
    }
  }
  auto home = home_to_change();
  if (!home) return base::fail(home.error());
  if (auto begun = run.begin_changing(*home); !begun) return begun;

  output::TaskHandle task = output::begin_task(output, "uninstall_packages", "Uninstall packages");
  for (std::size_t i = 0; i < opts.subcommands.size(); ++i) {
    // A termination request that came while a package was being removed
    // lets that removal finish and starts no other.
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    const std::string& name = opts.subcommands[i];
    // The index is passed before the removal, so the percentage reflects the packages already
    // done.
    output::set_task_progress(task, list_percentage(i, opts.subcommands.size()), name);
    const std::string package_name = package::package_name_for_command(name);
    if (auto removed = package::uninstall_package(run, package_name, *output, task); !removed) {
      return base::fail(
          base::Error::context(fmt::format("Failed to uninstall {}", package_name), removed.error().to_error()));
    }
  }
  output::set_task_progress_complete(task);
  task.finish();
  return {};
}

}  // namespace tolvane::commands
