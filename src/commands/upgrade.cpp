#include "commands/upgrade.h"

#include <fmt/format.h>


#include "commands/core_update_notice.h"
#include "commands/install.h"
#include "commands/install_packages.h"
#include "home/home.h"
#include "output/task.h"
#include "package/sweep.h"
#include "package/installed.h"
#include "package/operations.h"
#include "platform/platform.h"

namespace tolvane::commands {

base::Status upgrade_packages(const cli::UpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                              const std::shared_ptr<output::Output>& output) {
  for (const auto& name : opts.subcommands) {
    if (name == "core") return base::fail("Please use 'self-upgrade' to upgrade the 'core' package.");
  }
  auto index = open_package_index(opts.from_offline_source, opts.registry_args, modifier);
  if (!index) return base::fail(index.error());

  std::vector<std::string> packages;
  if (!opts.subcommands.empty()) {
    for (const auto& name : opts.subcommands) packages.push_back("tolvane-" + name);
  } else {
    auto installed = package::installed_package_names();
    if (!installed)
      return base::fail(base::Error::context("Failed to get list of installed packages", installed.error()));
    for (auto& name : *installed) {
      if (name.starts_with("tolvane-")) packages.push_back(std::move(name));
    }
  }

  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  if (auto locked = home::check_home_locked(*home)) return base::fail(locked->to_error());
  if (auto begun = package::begin_changing_run(*home); !begun) return begun;

  output::TaskHandle task = output::begin_task(output, "upgrade_packages", "Upgrade packages");
  // The new packages are put in place together, after the last one is
  // verified or when the run ends early: the packages before a failure
  // are upgraded all the same.
  package::InstallBatch batch("Failed to upgrade");
  // Every package's newest version is asked for at once; the answers are
  // taken in order, as if asked one by one.
  const platform::Platform platform = platform::current_platform();
  std::vector<registry::PackageQuery> queries;
  for (const auto& name : packages) queries.push_back({name, semver::VersionReq{}});
  // The core's newest release, for the notice at the end, is asked for with
  // them.
  const bool notice = !output->is_json();
  if (notice) queries.push_back(core_update_query());
  auto resolved = (*index)->find_package_versions(queries, platform);
  std::optional<registry::RegistryResult<registry::ResolvedPackage>> core;
  if (notice) {
    core.emplace(std::move(resolved.back()));
    resolved.pop_back();
  }
  DownloadWindow downloads(**index, resolved, [&](std::size_t j) {
    return package::upgrade_would_download(packages[j], *resolved[j]);
  });
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const std::string& package_name = packages[i];
    downloads.expect_from(i);
    // A name given twice is looked at again once its upgrade is in place;
    // many large packages are put in place a part at a time.
    if (batch.must_commit_before(package_name)) {
      if (auto done = batch.commit(); !done) return done;
    }
    const std::string description = package::command_name_from_package(package_name).value_or(package_name);
    output::set_task_progress(task, list_percentage(i, packages.size()), description);
    auto upgraded =
        package::upgrade_package(*home, **index, package_name, std::move(resolved[i]), *output, task, batch);
    if (upgraded) continue;
    if (upgraded.error().registry_kind() == registry::RegistryErrorKind::PackageNotFoundInRegistry) {
      output::print_warning(
          *output, output->is_json() ? nullptr : &task.bar(),
          fmt::format("Could not find installed package {} in registry, skipping upgrade", package_name));
      continue;
    }
    if (auto done = batch.commit(); !done) return done;
    return base::fail(
        base::Error::context(fmt::format("Failed to upgrade {}", package_name), upgraded.error().to_error()));
  }
  if (auto done = batch.commit(); !done) return done;
  output::set_task_progress_complete(task);
  task.finish();
  if (core) print_core_update_notice(*core, *output);
  return {};
}

}  // namespace tolvane::commands
