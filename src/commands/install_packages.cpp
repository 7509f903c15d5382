/*
 * Turns command requests into package changes against one package index. install_requests gathers
 * the requests, opens the index and obtains the home, then passes them to install_packages, which
 * fills a PackageList with callbacks and lets run_package_list drive it. For a resolved request,
 * the handle callback runs install_request, which looks up the installed package and either
 * installs afresh or follows decide_installed. Fetched packages go into the InstallBatch handed
 * down through the calls. The callbacks capture locals of install_packages by reference, so they
 * are valid only while that function runs.
 */
#include "commands/install_packages.h"

#include <fmt/format.h>

#include "commands/install_set.h"
#include "commands/package_list_run.h"
#include "output/task.h"
#include "package/errors.h"
#include "package/installed.h"
#include "package/operations.h"
#include "package/package_name.h"

namespace tolvane::commands {

namespace fs = std::filesystem;

// Depends on its arguments alone and changes nothing, so the caller must print the line and act on
// the result. Install mode looks only at `force` and ignores versions: with 1.2.0 installed and
// 2.0.0 requested, the answer without force is still Skip.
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
  // The requirement is tested against the installed version, not against `latest`. With 1.2.0
  // installed and a requirement of ^1.0, the run stops even if the index offers 1.5.0. When the
  // installed version does not match, the resolved one replaces it even if it is lower, so an
  // explicit requirement can downgrade: 2.0.0 gives way to 1.5.0 under ^1.0.
  if (requirement) {
    if (requirement->matches(installed)) {
      return {InstalledAction::Stop,
              fmt::format("Requested version '{}' of {} is already installed. Use --force to overwrite.",
                          installed.to_string(), package_name)};
    }
    return {InstalledAction::Reinstall, std::nullopt};
  }
  // Without a requirement only a strictly higher version replaces the installed one: 1.3.0
  // replaces 1.2.0, while an equal or lower `latest` stops. Going back to an older version
  // therefore takes force or a requirement.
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

// Converts a package operation's error to the common error type and puts `message` over it as
// context, so that the cause stays attached.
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
  // Printed only after the fetch has succeeded, so a failed download never reports a removal.
  task.println(output::verb_line("Uninstalled", package_name));
  package::install_fetched_package(*fetched, task, batch);
  return {};
}

// One request whose package the index resolved.
base::Result<AfterPackage> install_request(const CommandRequest& request, registry::ResolvedPackage resolved,
                                           const fs::path& home, const registry::RegistryBackend& index,
                                           const platform::Platform& platform, bool force, bool upgrade_mode,
                                           output::TaskHandle& task, package::InstallBatch& batch,
                                           package::StoreRun& run) {
  // The request carries the name as typed; the store lookup and the messages below use the package
  // name derived from it.
  const std::string package_name = package::package_name_for_command(request.name);
  auto installed = package::open_installed_package(run, package_name, platform);
  // A package whose last commit a kill cut off is installed again as if
  // it were not there: its manifest may not tell what its files are.
  if (!installed || installed->unfinished) {
    // This branch is also entered with a valid but unfinished package, so `!installed` has to be
    // tested before error() is read. Only PACKAGE_NOT_INSTALLED counts as absence. Any other
    // lookup error ends the request before a download, because the state of the package is then
    // unknown.
    if (!installed && installed.error().variant() != package::installed_package_error::PACKAGE_NOT_INSTALLED) {
      return base::fail(base::Error::context("Failed to detect if package is already installed", installed.error()));
    }
    // Neither `force` nor `upgrade_mode` matters on this path: there is no usable installed
    // version to compare with, so decide_installed is not asked.
    if (auto done = package::download_verify_install(home, index, std::move(resolved), task, batch); !done) {
      return base::fail(failed(fmt::format("Failed to install {}", package_name), done.error()));
    }
    return AfterPackage::Next;
  }

  const auto manifest = package::read_installed_manifest(run, *installed);
  if (!manifest) return base::fail(manifest.error());
  const semver::Version installed_version = package::installed_manifest_version(*manifest);

  // `resolved` is still whole here; its version must be read before the Reinstall case moves it
  // away. The decision owns its line, so it does not depend on `resolved` afterwards.
  const InstalledDecision decision =
      decide_installed(upgrade_mode, force, request.version, package_name, installed_version, resolved.entry.version);
  if (decision.line) task.println(*decision.line);
  switch (decision.action) {
    case InstalledAction::Skip:
      return AfterPackage::Next;
    case InstalledAction::Stop:
      return AfterPackage::Stop;
    case InstalledAction::Reinstall:
      if (auto done = reinstall(home, index, package_name, std::move(resolved), task, batch); !done) {
        return base::fail(done.error());
      }
      return AfterPackage::Next;
  }
  // The cases above all return; this covers a value outside the enumerators and gives every path a
  // result.
  return AfterPackage::Next;
}

}  // namespace

// Owns the requests and the index for the whole run, since the callbacks below refer to both.
base::Status install_packages(std::vector<CommandRequest> requests, const fs::path& home,
                              std::unique_ptr<registry::RegistryBackend> index, const platform::Platform& platform,
                              bool force, bool upgrade_mode, const std::shared_ptr<output::Output>& output,
                              package::StoreRun& run) {
  PackageList list;
  list.task_name = "install_packages";
  list.task_title = "Install packages";
  list.failure_verb = "Failed to install";
  list.core_notice = !upgrade_mode;
  list.queries.reserve(requests.size());
  // Queries and requests share their order and their index, which the callbacks rely on. A missing
  // version becomes a default requirement in the query only. The request keeps its empty optional,
  // so decide_installed can still tell "no requirement" from a given one.
  for (const auto& request : requests) {
    list.queries.push_back(
        {package::package_name_for_command(request.name), request.version.value_or(semver::VersionReq{})});
  }
  // Every request is resolved, with its own requirement, before anything
  // changes: an unknown package or version fails the run with nothing
  // installed or removed. The resolution is the one installed later; the
  // index is not asked the same question twice. The first failure in the
  // order of the requests is the one reported.
  list.answer_failed = [](const std::string& package, const registry::RegistryError& error) {
    return base::Error::context(fmt::format("Failed to query for package '{}' on package index", package), error.error());
  };
  // Reads answer_failed and the queries back through the captured `list`, so that object must stay
  // alive in this scope until run_package_list returns.
  list.check_answers = [&](const std::vector<PackageAnswer>& answers) -> base::Status {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i]) return base::fail(list.answer_failed(list.queries[i].name, answers[i].error()));
    }
    return {};
  };
  // Packages not installed yet are downloaded for sure: their tarballs are
  // asked for ahead.
  list.would_download = [&](std::size_t, const registry::ResolvedPackage& resolved) {
    // The same test that sends install_request to a plain install, except that any lookup failure
    // counts here. Such an error is reported when the request itself is handled. A finished
    // package gives false even if it may be replaced, since that is decided later.
    auto installed = package::open_installed_package(run, resolved.name, platform);
    return !installed || installed->unfinished;
  };
  // Dereferencing the answer requires that check_answers has passed, because a failed answer holds
  // no package. The answer is moved out, so it can be handled only once.
  list.handle = [&](std::size_t i, PackageAnswer&& answer, output::TaskHandle& task, package::InstallBatch& batch) {
    return install_request(requests[i], std::move(*answer), home, *index, platform, force, upgrade_mode, task, batch,
                           run);
  };
  return run_package_list(list, home, *index, platform, output, run);
}

base::Status install_requests(const cli::InstallOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run) {
  std::vector<CommandRequest> requests;
  if (opts.install_set) {
    auto set = read_install_set(*opts.install_set);
    if (!set) return base::fail(set.error());
    // A set is a map, so its requests come in byte order of the names and each carries a
    // requirement. Command-line requests keep the order of `opts.subcommands` and may lack one.
    for (auto& [name, requirement] : *set) requests.push_back({name, std::move(requirement)});
  } else {
    for (const auto& [name, requirement] : opts.subcommands) requests.push_back({name, requirement});
  }
  if (requests.empty()) return {};

  // The index is opened before the home is asked for, so a failure to open it is reported without
  // taking the home lock.
  auto index = open_package_index(opts.from_offline_source, opts.registry_args, modifier);
  if (!index) return base::fail(index.error());
  const platform::Platform platform = platform::current_platform();
  auto home = home_to_change();
  if (!home) return base::fail(home.error());
  // The home is passed by reference; the local `home` must outlive this call.
  return install_packages(std::move(requests), *home, std::move(*index), platform, opts.force, /*upgrade_mode=*/false,
                          output, run);
}

}  // namespace tolvane::commands
