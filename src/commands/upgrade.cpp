/*
 * Upgrades either the named commands or, when none are named, every installed command package. The
 * function settles the package names, then fills a PackageList with one query per package and the
 * callbacks that decide on downloads, upgrade one package and word a failure. run_package_list
 * drives the queries and calls back by position, so the callbacks find their package in the same
 * vector that the queries were built from.
 */
#include "commands/upgrade.h"

#include <fmt/format.h>

#include "commands/package_list_run.h"
#include "package/installed.h"
#include "package/operations.h"
#include "package/package_name.h"
#include "platform/platform.h"

namespace tolvane::commands {

base::Status upgrade_packages(const cli::UpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run) {
  for (const auto& name : opts.subcommands) {
    if (name == package::CORE_COMMAND) return base::fail("Please use 'self-upgrade' to upgrade the 'core' package.");
  }
  auto index = open_package_index(opts.from_offline_source, opts.registry_args, modifier);
  if (!index) return base::fail(index.error());

  std::vector<std::string> packages;
  // An empty request means everything installed, narrowed to command packages; installed packages
  // of other kinds are left alone.
  if (!opts.subcommands.empty()) {
    for (const auto& name : opts.subcommands) packages.push_back(package::package_name_for_command(name));
  } else {
    auto installed = package::installed_package_names(run);
    if (!installed)
      return base::fail(base::Error::context("Failed to get list of installed packages", installed.error()));
    for (auto& name : *installed) {
      if (package::is_command_package(name)) packages.push_back(std::move(name));
    }
  }

  auto home = home_to_change();
  if (!home) return base::fail(home.error());

  // Every package's newest version is asked for at once; the answers are
  // taken in order, as if asked one by one. The new packages are put in
  // place together, after the last one is verified or when the run ends
  // early: the packages before a failure are upgraded all the same.
  PackageList list;
  list.task_name = "upgrade_packages";
  list.task_title = "Upgrade packages";
  list.failure_verb = "Failed to upgrade";
  list.core_notice = true;
  // queries[i] must stay the query for packages[i], since the callbacks below are given just the
  // index. Filtering or reordering one without the other would upgrade the wrong package.
  for (const auto& name : packages) list.queries.push_back({name, semver::VersionReq{}});
  list.would_download = [&](std::size_t i, const registry::ResolvedPackage& resolved) {
    return package::upgrade_would_download(run, packages[i], resolved);
  };
  // The callbacks capture locals by reference, which holds because the list is run before this
  // function returns.
  list.handle = [&](std::size_t i, PackageAnswer&& answer, output::TaskHandle& task,
                    package::InstallBatch& batch) -> base::Result<AfterPackage> {
    const std::string& package_name = packages[i];
    auto upgraded =
        package::upgrade_package(run, *home, **index, package_name, std::move(answer), *output, task, batch);
    if (upgraded) return AfterPackage::Next;
    // A package the index does not know is warned about and passed over, so one such package does
    // not stop the rest. Any other error ends the run.
    if (upgraded.error().registry_kind() == registry::RegistryErrorKind::PackageNotFoundInRegistry) {
      output::print_warning(
          *output, output->is_json() ? nullptr : &task.bar(),
          fmt::format("Could not find installed package {} in registry, skipping upgrade", package_name));
      return AfterPackage::Next;
    }
    return base::fail(
        base::Error::context(fmt::format("Failed to upgrade {}", package_name), upgraded.error().to_error()));
  };
  // Wraps a failed query in the same "Failed to upgrade" context that the handler uses, so both
  // kinds of failure read alike.
  list.answer_failed = [](const std::string& package, const registry::RegistryError& error) {
    return base::Error::context(fmt::format("Failed to upgrade {}", package),
                                package::PackageOperationError::registry(error).to_error());
  };
  return run_package_list(list, *home, **index, platform::current_platform(), output, run);
}

}  // namespace tolvane::commands
