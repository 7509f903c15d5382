#include "commands/prepare_offline.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/tempdir.h"
#include "commands/install.h"
#include "home/home.h"
#include "logging/event.h"
#include "output/task.h"
#include "package/errors.h"
#include "package/operations.h"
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

// Takes away what a run of this command that was killed left below `dir`:
// staged files whose writing process is gone, then the folders that this
// leaves empty (never `dir` itself), so a rerun is not refused for a
// folder that holds only those.
void remove_abandoned_below(const fs::path& dir, bool top) {
  base::remove_abandoned_staged_files(dir);
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  for (const auto& folder : folders) remove_abandoned_below(folder, false);
  if (!top) ::rmdir(dir.c_str());  // only when empty
}

}  // namespace

base::Status export_offline_source(const registry::RegistryBackend& index, const fs::path& path) {
  const fs::path index_dir = path / "package-index";
  const fs::path repository_dir = path / "package-repository";
  for (const fs::path& dir : {index_dir, repository_dir, path / "subcommand-resources"}) {
    if (auto made = base::create_dir_all(dir); !made) return export_failed(export_io_error(made.error()));
  }

  remove_abandoned_below(index_dir, true);
  remove_abandoned_below(repository_dir, true);

  TV_LOG_INFO(OFFLINE_SOURCE_LOG_TARGET, "Syncing remote registry to {}", base::display_path(index_dir));
  if (auto synced = index.sync_to(index_dir); !synced) return export_failed(export_registry_error(synced.error()));

  TV_LOG_INFO(OFFLINE_SOURCE_LOG_TARGET, "Downloading all tarballs");
  const platform::Platform platform = platform::current_platform();
  auto names = index.list_packages(platform);
  if (!names) return export_failed(download_packages_error(names.error()));
  for (const std::string& name : *names) {
    auto resolved = index.find_package_version(name, platform, semver::VersionReq());
    if (!resolved) return export_failed(download_packages_error(resolved.error()));
    // The index's download writes under a temporary name and gives the
    // tarball its final name only once its checksum matched.
    auto tarball = index.download_package(*resolved, repository_dir, nullptr);
    if (!tarball) return export_failed(download_packages_error(tarball.error()));
  }
  return {};
}

base::Status prepare_offline_source(const cli::PrepareOfflineSourceOpts& opts,
                                    const std::optional<config::ModifierConfig>& modifier,
                                    const std::shared_ptr<output::Output>& output) {
  auto index = registry::select_package_index(opts.registry_args, modifier);
  if (!index) return base::fail(index.error());
  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  if (auto exported = export_offline_source(**index, opts.path); !exported) return exported;

  // The installing half works with the index itself, not with the source
  // just written.
  auto packages = (*index)->list_packages_for_current_platform();
  if (!packages) {
    return base::fail(base::Error::context("Failed to get list of all packages in registry", packages.error().error()));
  }
  std::vector<std::string> commands;
  for (std::string& name : *packages) {
    if (name.starts_with("tolvane-")) commands.push_back(std::move(name));
  }
  const platform::Platform platform = platform::current_platform();
  output::TaskHandle task = output::begin_task(output, "install_packages", "Install packages");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& name = commands[i];
    output::set_task_progress(task, list_percentage(i, commands.size()), name);
    auto upgraded = package::upgrade_package(*home, **index, name, *output, task);
    if (upgraded) continue;
    const package::PackageOperationError& error = upgraded.error();
    const bool not_installed = error.kind() == package::PackageOperationError::Kind::InstalledPackage &&
                               error.to_error().find(package::installed_package_error::PACKAGE_NOT_INSTALLED) != nullptr;
    if (!not_installed) return base::fail(error.to_error());
    auto resolved = (*index)->find_package_version(name, platform, semver::VersionReq());
    if (!resolved) return base::fail(package::PackageOperationError::registry(resolved.error()).to_error());
    if (auto done = package::download_verify_install(*home, **index, std::move(*resolved), task); !done) {
      return base::fail(done.error().to_error());
    }
  }
  output::set_task_progress_complete(task);
  output::complete_task(task);
  return {};
}

}  // namespace tolvane::commands
