#include "commands/install_packages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "commands/core_update_notice.h"
#include "commands/install.h"
#include "commands/install_set.h"
#include "commands/offline_source.h"
#include "home/home.h"
#include "output/task.h"
#include "package/sweep.h"
#include "package/errors.h"
#include "package/installed.h"
#include "package/operations.h"
#include "registry/selection.h"

namespace tolvane::commands {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<registry::RegistryBackend>> open_package_index(
    const std::optional<fs::path>& from_offline, cli::RegistryArgs registry_args,
    const std::optional<config::ModifierConfig>& modifier) {
  if (from_offline) {
    auto offline = open_offline_source(*from_offline);
    if (!offline) return base::fail(base::Error::context(OFFLINE_SOURCE_CONTEXT, offline.error()));
    return offline;
  }
  return registry::select_package_index(std::move(registry_args), modifier);
}

DownloadWindow::DownloadWindow(const registry::RegistryBackend& index,
                               const std::vector<registry::RegistryResult<registry::ResolvedPackage>>& resolved,
                               std::function<bool(std::size_t)> would_download)
    : index_(index), resolved_(resolved), would_download_(std::move(would_download)), wanted_(resolved.size(), false) {}

void DownloadWindow::expect_from(std::size_t i) {
  const std::size_t end = std::min(resolved_.size(), i + AHEAD);
  if (end <= guessed_until_) return;
  for (; guessed_until_ < end; ++guessed_until_) {
    const std::size_t j = guessed_until_;
    if (!resolved_[j]) continue;
    if (!seen_.insert(resolved_[j]->name).second) continue;
    wanted_[j] = would_download_(j);
  }
  std::vector<registry::ResolvedPackage> expected;
  for (std::size_t j = i; j < end; ++j) {
    if (wanted_[j]) expected.push_back(*resolved_[j]);
  }
  index_.expect_downloads(expected);
}

InstalledDecision decide_installed(bool upgrade_mode, bool force, const std::optional<semver::VersionReq>& requirement,
                                   const std::string& package_name, const semver::Version& installed,
                                   const semver::Version& latest) {
  if (!upgrade_mode) {
    if (!force) {
      return {InstalledAction::Skip,
              fmt::format("{} already installed - use '--force' to uninstall and reinstall the command", package_name)};
    }
    return {InstalledAction::Reinstall, fmt::format("{} already installed", package_name)};
  }
  if (force) return {InstalledAction::Reinstall, std::nullopt};
  if (requirement) {
    if (requirement->matches(installed)) {
      return {InstalledAction::Stop,
              fmt::format("Requested version '{}' of {} is already installed. Use --force to overwrite.",
                          installed.to_string(), package_name)};
    }
    return {InstalledAction::Reinstall, std::nullopt};
  }
  if (latest > installed) return {InstalledAction::Reinstall, std::nullopt};
  if (latest == installed) {
    return {InstalledAction::Stop,
            fmt::format("{} is already the newest version ({})", package_name, installed.to_string())};
  }
  return {InstalledAction::Stop,
          fmt::format("Installed {} ({}) is newer than the latest available on the target package registry ({})",
                      package_name, installed.to_string(), latest.to_string())};
}

namespace {

base::Error failed(std::string message, const package::PackageOperationError& error) {
  return base::Error::context(std::move(message), error.to_error());
}

// Replaces an installed package: the new one is downloaded and verified
// first; only then is the old one taken away, by the store's commit.
base::Status reinstall(const fs::path& home, const registry::RegistryBackend& index, const std::string& package_name,
                       registry::ResolvedPackage resolved, output::TaskHandle& task, package::InstallBatch& batch) {
  const std::string failure = fmt::format("Failed to install {}", package_name);
  auto fetched = package::fetch_package(home, index, std::move(resolved), task, package::FetchReport::Progress);
  if (!fetched) return base::fail(failed(failure, fetched.error()));
  task.println(output::verb_line("Uninstalled", package_name));
  package::install_fetched_package(*fetched, task, batch);
  return {};
}

// Handles the requests in order; the packages to install wait in `batch`,
// which the caller commits. `stopped`: a request ended the run early.
base::Status handle_requests(const std::vector<CommandRequest>& requests,
                             const std::vector<registry::ResolvedPackage>& resolved, const fs::path& home,
                             const registry::RegistryBackend& index, const platform::Platform& platform, bool force,
                             bool upgrade_mode, output::TaskHandle& task, package::InstallBatch& batch, bool& stopped) {
  // Packages not installed yet are downloaded for sure: their tarballs are
  // asked for ahead.
  const std::vector<registry::RegistryResult<registry::ResolvedPackage>> answers(resolved.begin(), resolved.end());
  DownloadWindow downloads(index, answers, [&](std::size_t j) {
    auto installed = package::open_installed_package(resolved[j].name, platform);
    return !installed || package::installation_unfinished(*installed);
  });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const CommandRequest& request = requests[i];
    const std::string package_name = package::package_name_for_command(request.name);
    downloads.expect_from(i);
    // A package asked for twice is looked at again once it is in place;
    // many large packages are put in place a part at a time.
    if (batch.must_commit_before(package_name)) {
      if (auto done = batch.commit(); !done) return done;
    }
    output::set_task_progress(task, list_percentage(i, requests.size()), request.name);

    auto installed = package::open_installed_package(package_name, platform);
    // A package whose last commit a kill cut off is installed again as if
    // it were not there: its manifest may not tell what its files are.
    if (!installed || package::installation_unfinished(*installed)) {
      if (!installed &&
          installed.error().variant() != package::installed_package_error::PACKAGE_NOT_INSTALLED) {
        return base::fail(base::Error::context("Failed to detect if package is already installed", installed.error()));
      }
      if (auto done = package::download_verify_install(home, index, resolved[i], task, batch); !done) {
        return base::fail(failed(fmt::format("Failed to install {}", package_name), done.error()));
      }
      continue;
    }

    auto manifest = package::read_installed_manifest(*installed);
    if (!manifest) return base::fail(manifest.error());
    const semver::Version installed_version = package::installed_manifest_version(*manifest);

    const InstalledDecision decision = decide_installed(upgrade_mode, force, request.version, package_name,
                                                        installed_version, resolved[i].entry.version);
    if (decision.line) task.println(*decision.line);
    switch (decision.action) {
      case InstalledAction::Skip:
        continue;
      case InstalledAction::Stop:
        // The task is left unfinished and nothing further happens.
        stopped = true;
        return {};
      case InstalledAction::Reinstall:
        if (auto done = reinstall(home, index, package_name, resolved[i], task, batch); !done) return done;
        continue;
    }
  }

  return {};
}


}  // namespace

base::Status install_packages(std::vector<CommandRequest> requests, const fs::path& home,
                              std::unique_ptr<registry::RegistryBackend> index, const platform::Platform& platform,
                              bool force, bool upgrade_mode, const std::shared_ptr<output::Output>& output) {
  if (auto begun = package::begin_changing_run(home); !begun) return begun;
  output::TaskHandle task = output::begin_task(output, "install_packages", "Install packages");

  // Every request is resolved, with its own requirement, before anything
  // changes: an unknown package or version fails the run with nothing
  // installed or removed. The resolution is the one installed later; the
  // index is not asked the same question twice.
  // The questions go to the index together; the first failure in the
  // order of the requests is the one reported.
  std::vector<registry::PackageQuery> queries;
  queries.reserve(requests.size());
  for (const auto& request : requests) {
    queries.push_back({package::package_name_for_command(request.name), request.version.value_or(semver::VersionReq{})});
  }
  // The core's newest release, for the notice at the end, is asked for with
  // them.
  const bool notice = !upgrade_mode && !output->is_json();
  if (notice) queries.push_back(core_update_query());
  auto answers = index->find_package_versions(queries, platform);
  std::optional<registry::RegistryResult<registry::ResolvedPackage>> core;
  if (notice) {
    core.emplace(std::move(answers.back()));
    answers.pop_back();
  }
  std::vector<registry::ResolvedPackage> resolved;
  resolved.reserve(requests.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) {
      return base::fail(base::Error::context(
          fmt::format("Failed to query for package '{}' on package index", queries[i].name), answers[i].error().error()));
    }
    resolved.push_back(std::move(*answers[i]));
  }

  // The packages are put in place together, after the last request or
  // when the run ends early: those of the requests before a failure are
  // installed all the same.
  package::InstallBatch batch("Failed to install");
  bool stopped = false;
  base::Status handled =
      handle_requests(requests, resolved, home, *index, platform, force, upgrade_mode, task, batch, stopped);
  if (auto done = batch.commit(); !done) return done;
  if (!handled || stopped) return handled;

  output::set_task_progress_complete(task);
  task.finish();
  if (core) print_core_update_notice(*core, *output);
  return {};
}

base::Status install_requests(const cli::InstallOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                              const std::shared_ptr<output::Output>& output) {
  std::vector<CommandRequest> requests;
  if (opts.install_set) {
    auto set = read_install_set(*opts.install_set);
    if (!set) return base::fail(set.error());
    for (auto& [name, requirement] : *set) requests.push_back({name, std::move(requirement)});
  } else {
    for (const auto& [name, requirement] : opts.subcommands) requests.push_back({name, requirement});
  }
  if (requests.empty()) return {};

  auto index = open_package_index(opts.from_offline_source, opts.registry_args, modifier);
  if (!index) return base::fail(index.error());
  const platform::Platform platform = platform::current_platform();
  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  if (auto locked = home::check_home_locked(*home)) return base::fail(locked->to_error());
  return install_packages(std::move(requests), *home, std::move(*index), platform, opts.force, /*upgrade_mode=*/false,
                          output);
}

}  // namespace tolvane::commands
