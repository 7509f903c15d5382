/*
 * Carries one package through install, upgrade or uninstall. An install or upgrade fetches the
 * package and hands it to the batch, which only collects it: the files go in place when the caller
 * commits the batch, so success here does not yet mean installed. Uninstalling bypasses the batch
 * and removes at once. Failures come back as a PackageOperationError naming the stage, except that
 * an unparsable installed version ends the run.
 */
#include "package/operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/internal.h"
#include "package/errors.h"
#include "package/installed.h"
#include "package/removal.h"

namespace tolvane::package {

namespace fs = std::filesystem;

semver::Version installed_manifest_version(const Manifest& manifest) {
  auto version = semver::Version::parse(manifest.version);
  if (!version) {
    base::internal_error(
        "Package version in manifest could not be parsed as a semver version (should have been guaranteed to be "
        "correct during packaging)");
  }
  return std::move(*version);
}

namespace {

// Null for JSON output; otherwise the pointer refers into the task and is good only as long as the
// task lives.
const output::ProgressBar* bar_of(const output::Output& output, const output::TaskHandle& task) {
  return output.is_json() ? nullptr : &task.bar();
}

}  // namespace

void install_fetched_package(FetchedPackage& fetched, output::ProgressReporter& reporter, InstallBatch& batch) {
  // The message is built first because the move below takes `fetched` over, its text included.
  reporter.set_progress_with_message(90, output::verb_line("Installing", fetched.text));
  batch.add(std::move(fetched));
}

OperationStatus download_verify_install(const fs::path& home, const registry::RegistryBackend& index,
                                        registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                        InstallBatch& batch) {
  auto fetched = fetch_package(home, index, std::move(resolved), reporter, FetchReport::Progress);
  if (!fetched) return std::unexpected(fetched.error());
  install_fetched_package(*fetched, reporter, batch);
  return {};
}

OperationStatus upgrade_package(StoreRun& run, const fs::path& home, const registry::RegistryBackend& index,
                                const std::string& name, const output::Output& output, output::TaskHandle& task,
                                InstallBatch& batch) {
  // The index is asked before the installed package is looked at, yet the overload reports a
  // failure to open that package ahead of an index error.
  return upgrade_package(run, home, index, name, index.find_package_version(name, platform::current_platform(), {}),
                         output, task, batch);
}

// False when the package cannot be opened or read, since `upgrade_package` then returns that error
// before it downloads. With 1.2.0 installed, 1.3.0 gives true; with 1.3.0 installed, it gives true
// only if the package is unfinished. A classification mismatch is not considered, as it is found
// only after the download.
bool upgrade_would_download(StoreRun& run, const std::string& name, const registry::ResolvedPackage& resolved) {
  auto installed = open_installed_package(run, name, platform::current_platform());
  if (!installed) return false;
  auto manifest = read_installed_manifest(run, *installed);
  if (!manifest) return false;
  auto version = semver::Version::parse(manifest->version);
  return !version || *version < resolved.entry.version || installed->unfinished;
}

OperationStatus upgrade_package(StoreRun& run, const fs::path& home, const registry::RegistryBackend& index,
                                const std::string& name, registry::RegistryResult<registry::ResolvedPackage> resolved,
                                const output::Output& output, output::TaskHandle& task, InstallBatch& batch) {
  const platform::Platform platform = platform::current_platform();
  auto installed = open_installed_package(run, name, platform);
  if (!installed) return std::unexpected(PackageOperationError::installed_package(installed.error()));
  if (!resolved) return std::unexpected(PackageOperationError::registry(resolved.error()));
  const auto manifest = read_installed_manifest(run, *installed);
  if (!manifest) return std::unexpected(PackageOperationError::installed_package(manifest.error()));
  const semver::Version installed_version = installed_manifest_version(*manifest);
  // Copied because `resolved` is moved into the fetch, and the version is still printed
  // afterwards.
  const semver::Version latest = resolved->entry.version;

  // A commit that a kill cut off is finished whatever the manifest says.
  if (installed_version >= latest && !installed->unfinished) {
    // Also reached when the installed version is the higher one: a finished 2.1.0 stays when the
    // index answers 2.0.0.
    task.println(fmt::format("{} is already the newest version ({})", name, installed_version.to_string()));
    return {};
  }

  auto fetched = fetch_package(home, index, std::move(*resolved), task, FetchReport::Lines);
  if (!fetched) return std::unexpected(fetched.error());

  // The new classification comes from the unpacked manifest, so it can be compared only after the
  // fetch. If either side has none, the upgrade goes on. On a mismatch the package never reaches
  // the batch, so a later commit leaves the installed one alone.
  const auto& old_class = manifest->classification;
  const auto& new_class = fetched->unpacked.manifest.classification;
  if (old_class && new_class && *old_class != *new_class) {
    output::print_warning(
        output, bar_of(output, task),
        fmt::format("Installed {} classification is '{}', update package classification is '{}', "
                    "skipping upgrade",
                    manifest->name, fmt_package_classification(*old_class), fmt_package_classification(*new_class)));
    task.println("Use 'install --force' to explicitly overwrite installed version");
    return {};
  }

  task.println(output::verb_line("Updating", fmt::format("{} to {}", name, latest.to_string())));
  batch.add(std::move(*fetched));
  return {};
}

OperationStatus uninstall_package(StoreRun& run, const std::string& name, const output::Output& /*output*/,
                                  output::TaskHandle& task) {
  const platform::Platform platform = platform::current_platform();
  auto installed = open_installed_package(run, name, platform);
  base::Status removed;
  if (installed) {
    removed = remove_installed_package(run, std::move(*installed));
  } else if (installed.error().variant() == installed_package_error::PACKAGE_NOT_INSTALLED) {
    // A package that an install or removal cut off, with only a pending or
    // a removal list, is removed all the same.
    removed = remove_package(run, name, platform);
  } else {
    // Another failure to open, such as an unreadable list, is passed on without removing anything.
    removed = base::fail(installed.error());
  }
  if (!removed) return std::unexpected(PackageOperationError::installed_package(removed.error()));
  task.println(output::verb_line("Uninstalled", name));
  return {};
}

}  // namespace tolvane::package
