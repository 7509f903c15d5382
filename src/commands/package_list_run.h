#pragma once

// What the commands that change installed packages from a package index
// share: the home they may change, the index they read, and the run over a
// list of packages behind `install` by name, `self-upgrade` and `upgrade`.
// Each command says which packages and what becomes of each; the run does
// the rest, the same for all.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "output/task.h"
#include "package/install_batch.h"
#include "package/store_run.h"
#include "platform/platform.h"
#include "registry/backend.h"

namespace tolvane::commands {

// The home directory, for a command that changes it: fails with the
// home's "Locked" error while its lock marker is there.
base::Result<std::filesystem::path> home_to_change();

// The package index of a command: the offline source at `from_offline`
// (its error under "Failed to prepare registry from offline source"), else
// the one `select_package_index` chooses (its error unchanged).
base::Result<std::unique_ptr<registry::RegistryBackend>> open_package_index(
    const std::optional<std::filesystem::path>& from_offline, cli::RegistryArgs registry_args,
    const std::optional<config::ModifierConfig>& modifier);

// The index's answer for one package of a list.
using PackageAnswer = registry::RegistryResult<registry::ResolvedPackage>;

// What the run does after a package of the list.
enum class AfterPackage {
  Next,  // go on with the next package
  Stop,  // end the run with success, the task left unfinished
};

// A command's list of packages and what becomes of each.
struct PackageList {
  // The task the run shows ("install_packages", "Install packages").
  std::string_view task_name;
  std::string_view task_title;
  // The first words of a failure to put a package in place, before its
  // name ("Failed to install").
  std::string failure_verb;
  // One question per package, in the order the packages are handled.
  std::vector<registry::PackageQuery> queries;
  // Whether the notice of a newer core follows a run that ends with
  // success (in text mode only).
  bool core_notice = false;
  // Checks every answer before anything changes; none: every answer goes
  // to `handle`.
  std::function<base::Status(const std::vector<PackageAnswer>& answers)> check_answers;
  // The run's error when the index could not answer for `package`.
  std::function<base::Error(const std::string& package, const registry::RegistryError& error)> answer_failed;
  // Whether package `i`, resolved, is to be downloaded as things stand, so
  // that its tarball is asked for ahead of its turn.
  std::function<bool(std::size_t i, const registry::ResolvedPackage& resolved)> would_download;
  // Handles package `i` with the index's answer (its to take): what it
  // needs installed goes into `batch`.
  std::function<base::Result<AfterPackage>(std::size_t i, PackageAnswer&& answer, output::TaskHandle& task,
                                           package::InstallBatch& batch)>
      handle;
};

// Runs the list in the home `home` (already checked by `home_to_change`):
// begins the command's change of the home (`package::StoreRun`) and the task;
// asks the index every question at once (with the core's newest release,
// for the notice); then handles the packages in order, the tarballs of the
// next few asked for ahead. A request that fails while others are on the
// wire ends them (http::HttpClientFactory::send_all) and the run: with
// `check_answers` before anything changes, else once the packages before
// the first answer it cut short are handled, as if each had been asked in
// turn. The packages to install wait in one batch,
// committed together: before a package of a name already waiting is
// handled, when the waiting ones grow large, and at the end, also when a
// package fails or stops the run (those before it are installed all the
// same; a failing commit is the run's error). Then the task is finished and
// the notice written.
base::Status run_package_list(const PackageList& list, const std::filesystem::path& home,
                              const registry::RegistryBackend& index, const platform::Platform& platform,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run);

}  // namespace tolvane::commands
