#include "package/operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/internal.h"
#include "package/errors.h"
#include "package/installed.h"

namespace tolvane::package {

namespace fs = std::filesystem;

PackageOperationError PackageOperationError::registry(const registry::RegistryError& error) {
  return PackageOperationError(Kind::Registry, error.error(), error.kind());
}
PackageOperationError PackageOperationError::package(base::Error error) {
  return PackageOperationError(Kind::Package, std::move(error), std::nullopt);
}
PackageOperationError PackageOperationError::installed_package(base::Error error) {
  return PackageOperationError(Kind::InstalledPackage, std::move(error), std::nullopt);
}
PackageOperationError PackageOperationError::io_error(base::Error error) {
  return PackageOperationError(Kind::IoError, std::move(error), std::nullopt);
}

base::Error PackageOperationError::to_error() const {
  switch (kind_) {
    case Kind::Registry:
      return base::Error::transparent("Registry", error_);
    case Kind::Package:
      return base::Error::transparent("Package", error_);
    case Kind::InstalledPackage:
      return base::Error::transparent("InstalledPackage", error_);
    case Kind::IoError:
      break;
  }
  return base::Error::transparent("IoError", error_);
}

std::string package_name_for_command(std::string_view command) {
  if (command == "core") return "tolvane";
  return "tolvane-" + std::string(command);
}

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

const output::ProgressBar* bar_of(const output::Output& output, const output::TaskHandle& task) {
  return output.is_json() ? nullptr : &task.bar();
}

// The index must not slip another package (the core, another command) or
// another platform's build in under the name that was asked for.
base::Status check_fetched_identity(const UnpackedPackage& unpacked, const registry::ResolvedPackage& resolved) {
  const std::string platform = platform::fmt_platform(resolved.platform);
  const Manifest& manifest = unpacked.manifest;
  if (manifest.name == resolved.name && manifest.platform == platform) return {};
  return base::fail(base::Error::make(
      "UnexpectedPackage",
      fmt::format(
          "The package index delivered the package '{}' for the platform '{}' where '{}' for '{}' was asked for",
          manifest.name, manifest.platform, resolved.name, platform)));
}

}  // namespace

OperationResult<FetchedPackage> fetch_package(const fs::path& home, const registry::RegistryBackend& index,
                                              registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                              FetchReport report) {
  std::string text = resolved.to_string();
  if (report == FetchReport::Progress) {
    reporter.set_progress_with_message(0, output::verb_line("Downloading", text));
  } else {
    reporter.println(output::verb_line("Downloading", text));
  }

  const fs::path tmp = home / "tmp";
  if (auto created = base::create_dir_all(tmp); !created)
    return std::unexpected(PackageOperationError::io_error(created.error()));
  auto download_dir = base::TempDir::create_in(tmp, resolved.name);
  if (!download_dir) return std::unexpected(PackageOperationError::io_error(download_dir.error()));

  output::ScaledProgressReporter download_reporter(reporter, 0, 70);
  auto tarball = index.download_package(resolved, download_dir->path(),
                                        report == FetchReport::Progress ? &download_reporter : nullptr);
  if (!tarball) return std::unexpected(PackageOperationError::registry(tarball.error()));

  if (report == FetchReport::Progress) {
    reporter.set_progress_with_message(80, output::verb_line("Verifying", text));
  } else {
    reporter.println(output::verb_line("Verifying", text));
  }
  auto unpacked = unpack_package_tarball(*tarball);
  if (!unpacked) return std::unexpected(PackageOperationError::package(unpacked.error()));
  if (auto same = check_fetched_identity(*unpacked, resolved); !same)
    return std::unexpected(PackageOperationError::package(same.error()));

  return FetchedPackage{std::move(resolved), std::move(text), std::move(*download_dir), std::move(*unpacked)};
}

void InstallBatch::add(FetchedPackage fetched) {
  // The tarball stays until the commit: removing it at once measured slower
  // on a file system that discards freed blocks as it goes.
  std::error_code ec;
  const std::uintmax_t tarball = fs::file_size(fetched.download_dir.path() / fetched.resolved.file_name(), ec);
  if (!ec) waiting_bytes_ += tarball;
  for (const FileListEntry& file : fetched.unpacked.files) {
    const std::uintmax_t size = fs::file_size(file.filepath, ec);
    if (!ec) waiting_bytes_ += size;
  }
  packages_.push_back(std::move(fetched));
}

bool InstallBatch::must_commit_before(std::string_view package_name) const {
  if (waiting_bytes_ >= MAX_WAITING_BYTES) return true;
  return std::any_of(packages_.begin(), packages_.end(),
                     [&](const FetchedPackage& p) { return p.resolved.name == package_name; });
}

base::Status InstallBatch::commit() {
  std::vector<FetchedPackage> packages = std::exchange(packages_, {});
  waiting_bytes_ = 0;
  if (packages.empty()) return {};
  std::vector<UnpackedPackage*> unpacked;
  unpacked.reserve(packages.size());
  for (auto& p : packages) unpacked.push_back(&p.unpacked);
  auto installed = install_unpacked_packages(unpacked);
  if (installed) return {};
  const BatchInstallFailure& failure = installed.error();
  return base::fail(base::Error::context(fmt::format("{} {}", failure_verb_, packages[failure.index].resolved.name),
                                         PackageOperationError::package(failure.error).to_error()));
}

OperationStatus install_fetched_package(FetchedPackage& fetched, output::ProgressReporter& reporter,
                                        InstallBatch* batch) {
  reporter.set_progress_with_message(90, output::verb_line("Installing", fetched.text));
  if (batch != nullptr) {
    batch->add(std::move(fetched));
    return {};
  }
  if (auto installed = install_unpacked_package(fetched.unpacked); !installed)
    return std::unexpected(PackageOperationError::package(installed.error()));
  return {};
}

OperationStatus download_verify_install(const fs::path& home, const registry::RegistryBackend& index,
                                        registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                        InstallBatch* batch) {
  auto fetched = fetch_package(home, index, std::move(resolved), reporter, FetchReport::Progress);
  if (!fetched) return std::unexpected(fetched.error());
  return install_fetched_package(*fetched, reporter, batch);
}

OperationStatus upgrade_package(const fs::path& home, const registry::RegistryBackend& index, const std::string& name,
                                const output::Output& output, output::TaskHandle& task, InstallBatch* batch) {
  const platform::Platform platform = platform::current_platform();
  auto installed = open_installed_package(name, platform);
  if (!installed) return std::unexpected(PackageOperationError::installed_package(installed.error()));
  auto resolved = index.find_package_version(name, platform, semver::VersionReq{});
  if (!resolved) return std::unexpected(PackageOperationError::registry(resolved.error()));
  auto manifest = read_installed_manifest(*installed);
  if (!manifest) return std::unexpected(PackageOperationError::installed_package(manifest.error()));
  const semver::Version installed_version = installed_manifest_version(*manifest);
  const semver::Version latest = resolved->entry.version;

  // A commit that a kill cut off is finished whatever the manifest says.
  if (installed_version >= latest && !installation_unfinished(*installed)) {
    task.println(fmt::format("{} is already the newest version ({})", name, installed_version.to_string()));
    return {};
  }

  auto fetched = fetch_package(home, index, std::move(*resolved), task, FetchReport::Lines);
  if (!fetched) return std::unexpected(fetched.error());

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
  if (batch != nullptr) {
    batch->add(std::move(*fetched));
    return {};
  }
  if (auto done = install_unpacked_package(fetched->unpacked); !done)
    return std::unexpected(PackageOperationError::package(done.error()));
  return {};
}

OperationStatus uninstall_package(const std::string& name, const output::Output& /*output*/, output::TaskHandle& task) {
  // Also a package that an install or removal cut off left half in place.
  if (auto removed = remove_package(name, platform::current_platform()); !removed)
    return std::unexpected(PackageOperationError::installed_package(removed.error()));
  task.println(output::verb_line("Uninstalled", name));
  return {};
}

}  // namespace tolvane::package
