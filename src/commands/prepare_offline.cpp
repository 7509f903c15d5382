#include "commands/prepare_offline.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/staged_file.h"
#include "base/tempdir.h"
#include "commands/install.h"
#include "commands/offline_source.h"
#include "commands/package_list_run.h"
#include "logging/event.h"
#include "output/task.h"
#include "package/sweep.h"
#include "package/errors.h"
#include "package/operations.h"
#include "package/package_name.h"
#include "platform/platform.h"
#include "registry/selection.h"
#include "semver/semver.h"

namespace tolvane::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXPORT_CONTEXT = "Failed to export registry as offline source";

// The variants of the export error, each over its cause.
base::Error download_packages_error(const registry::RegistryError& error) {
  return base::Error::context("DownloadPackages", "Failed to download all registry packages", error.error());
}
base::Error export_io_error(base::Error io) {
  return base::Error::context("Io", "Generic I/O error during registry export", std::move(io));
}
base::Error export_registry_error(base::Error mirror) {
  return base::Error::context("Registry", "Error when interacting with registry", std::move(mirror));
}

std::unexpected<base::Error> export_failed(base::Error export_error) {
  return base::fail(base::Error::context(std::string(EXPORT_CONTEXT), std::move(export_error)));
}

constexpr std::string_view INDEX_STAGING_PREFIX = ".package-index";

// The export is part of the home's run, which the installing half goes on
// with: the run's lock shows it alive to a sweep from any pid namespace, and
// notes the offline folders, so that the sweep of a later export to them
// takes what this one left there (its unfinished index mirror, its staged
// tarballs) should it be killed.
base::Status begin_export_run(package::StoreRun& run, const fs::path& home, const fs::path& path,
                              const fs::path& repository_dir) {
  auto top = base::real_path(path);
  if (!top) return export_failed(export_io_error(top.error()));
  auto repository = base::real_path(repository_dir);
  if (!repository) return export_failed(export_io_error(repository.error()));
  return run.begin_changing(home, {{*top, std::string(INDEX_STAGING_PREFIX) + "-"},
                                   {*repository, std::string(base::STAGED_PREFIX)}});
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether the folder is an offline source with everything an export puts
// there: the running platform's index, and the newest tarball of each of
// its packages. An export names the index only after the last tarball, so
// a run that ended after that point left such a source.
bool is_complete_offline_source(const fs::path& path) {
  const platform::Platform platform = platform::current_platform();
  const fs::path platform_dir = path / "package-index" / platform::fmt_platform(platform);
  if (!is_file(platform_dir / "index.json")) return false;
  auto source = open_offline_source(path);
  if (!source) return false;
  // Every other file of the platform's folder is a package's version file.
  bool complete = true;
  auto listed = base::for_each_dir_entry(platform_dir, [&](std::string_view entry) {
    const std::string name(entry);
    if (name == "index.json" || name.starts_with('.') || !is_file(platform_dir / name)) return true;
    auto resolved = (*source)->find_package_version(name, platform, semver::VersionReq());
    complete = resolved && is_file(path / "package-repository" / resolved->file_name());
    return complete;
  });
  return listed && complete;
}

}  // namespace

base::Result<ExportOutcome> export_offline_source(const registry::RegistryBackend& index, const fs::path& path,
                                                  const fs::path& home, package::StoreRun& run) {
  const fs::path index_dir = path / "package-index";
  const fs::path repository_dir = path / "package-repository";
  for (const fs::path& dir : {index_dir, repository_dir, path / "subcommand-resources"}) {
    if (auto made = base::create_dir_all(dir); !made) return export_failed(export_io_error(made.error()));
  }
  if (auto begun = begin_export_run(run, home, path, repository_dir); !begun) return base::fail(begun.error());

  // The index is mirrored beside its place and put there only once every
  // tarball is in the repository: an offline source with an index is
  // complete, and a run cut off before that leaves `package-index` empty,
  // so running the command again is not refused.
  auto empty = base::folder_is_empty(index_dir);
  if (!empty || !*empty) {
    if (!empty) return export_failed(export_registry_error(empty.error()));
    if (is_complete_offline_source(path)) {
      TV_LOG_INFO(OFFLINE_SOURCE_LOG_TARGET, "{} already holds a complete offline source; it is kept",
                  base::display_path(path));
      return ExportOutcome::AlreadyComplete;
    }
    return export_failed(
        export_registry_error(base::Error("Target folder is not empty: " + base::display_path(index_dir))));
  }
  auto staging = base::TempDir::create_in(path, INDEX_STAGING_PREFIX);
  if (!staging) return export_failed(export_io_error(staging.error()));
  const fs::path staged_index = staging->path() / "package-index";

  TV_LOG_INFO(OFFLINE_SOURCE_LOG_TARGET, "Syncing remote registry to {}", base::display_path(index_dir));
  if (auto synced = index.sync_to(staged_index); !synced) return export_failed(export_registry_error(synced.error()));

  TV_LOG_INFO(OFFLINE_SOURCE_LOG_TARGET, "Downloading all tarballs");
  const platform::Platform platform = platform::current_platform();
  // The mirroring leaves out a platform folder whose archive the server
  // does not have.
  const bool has_platform_index = is_file(staged_index / platform::fmt_platform(platform) / "index.json");
  auto names = index.list_packages(platform);
  if (!names) return export_failed(download_packages_error(names.error()));
  if (!has_platform_index && names->empty()) {
    return export_failed(export_registry_error(base::Error(
        fmt::format("The package index has no folder for {}: nothing to export", platform::fmt_platform(platform)))));
  }
  for (const std::string& name : *names) {
    auto resolved = index.find_package_version(name, platform, semver::VersionReq());
    if (!resolved) return export_failed(download_packages_error(resolved.error()));
    // The index's download writes under a temporary name and gives the
    // tarball its final name only once its checksum matched.
    auto tarball = index.download_package(*resolved, repository_dir, nullptr);
    if (!tarball) return export_failed(download_packages_error(tarball.error()));
  }
  // Takes the place of the empty folder in one rename.
  if (::rename(staged_index.c_str(), index_dir.c_str()) != 0) {
    return export_failed(export_io_error(base::Error::io(errno)));
  }
  return has_platform_index ? ExportOutcome::Written : ExportOutcome::WrittenWithoutPlatformIndex;
}

base::Status prepare_offline_source(const cli::PrepareOfflineSourceOpts& opts,
                                    const std::optional<config::ModifierConfig>& modifier,
                                    const std::shared_ptr<output::Output>& output, package::StoreRun& run) {
  auto index = registry::select_package_index(opts.registry_args.package_index_name, modifier);
  if (!index) return base::fail(index.error());
  // The installing half changes the home like `install` does.
  auto home = home_to_change();
  if (!home) return base::fail(home.error());
  auto exported = export_offline_source(**index, opts.path, *home, run);
  if (!exported) return base::fail(exported.error());
  if (*exported == ExportOutcome::WrittenWithoutPlatformIndex) {
    const std::string platform = platform::fmt_platform(platform::current_platform());
    output::print_warning_on_stderr(
        *output, fmt::format("the package index has no folder for {} (its archive was not found), so {} was skipped: "
                             "the offline source at {} is incomplete and cannot be installed from on this platform",
                             platform, platform, base::display_path(opts.path)));
  }

  // The installing half works with the index itself, not with the source
  // just written.
  auto packages = (*index)->list_packages_for_current_platform();
  if (!packages) {
    return base::fail(base::Error::context("Failed to get list of all packages in registry", packages.error().error()));
  }
  std::vector<std::string> commands;
  for (std::string& name : *packages) {
    if (package::is_command_package(name)) commands.push_back(std::move(name));
  }
  const platform::Platform platform = platform::current_platform();
  // The run that changes the home was begun by the export.
  output::TaskHandle task = output::begin_task(output, "install_packages", "Install packages");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // A termination request that came while a package was put in place
    // starts no other.
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    const std::string& name = commands[i];
    output::set_task_progress(task, list_percentage(i, commands.size()), name);
    // A batch of one: each package is in place before the next is looked at.
    package::InstallBatch one(run, "Failed to upgrade");
    auto upgraded = package::upgrade_package(run, *home, **index, name, *output, task, one);
    if (upgraded) upgraded = one.install();
    if (upgraded) continue;
    const package::PackageOperationError& error = upgraded.error();
    const bool not_installed = error.kind() == package::PackageOperationError::Kind::InstalledPackage &&
                               error.to_error().find(package::installed_package_error::PACKAGE_NOT_INSTALLED) != nullptr;
    if (!not_installed) return base::fail(error.to_error());
    auto resolved = (*index)->find_package_version(name, platform, semver::VersionReq());
    if (!resolved) return base::fail(package::PackageOperationError::registry(resolved.error()).to_error());
    auto done = package::download_verify_install(*home, **index, std::move(*resolved), task, one);
    if (done) done = one.install();
    if (!done) return base::fail(done.error().to_error());
  }
  output::set_task_progress_complete(task);
  output::complete_task(task);
  return {};
}

}  // namespace tolvane::commands
