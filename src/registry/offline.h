#pragma once

// The package index of an offline source: a folder holding a mirrored
// package index (`package-index`) and the package tarballs it names
// (`package-repository`). It resolves versions from the local version files
// and copies tarballs; nothing else is supported.

#include <filesystem>

#include "registry/backend.h"

namespace tolvane::registry {

class OfflinePackageIndex final : public RegistryBackend {
 public:
  OfflinePackageIndex(std::filesystem::path index_dir, std::filesystem::path package_dir)
      : index_dir_(std::move(index_dir)), package_dir_(std::move(package_dir)) {}

  const std::filesystem::path& index_dir() const { return index_dir_; }
  const std::filesystem::path& package_dir() const { return package_dir_; }

  // Reads `index_dir`/<platform>/<name>. Any failure to read or parse it is
  // `PackageNotFoundInRegistry`; no entry satisfying the requirement is
  // `PackageIndexFile` with `NoMatchingVersion`.
  RegistryResult<ResolvedPackage> find_package_version(const std::string& name, const platform::Platform& platform,
                                                       const semver::VersionReq& requirement) const override;
  // `OperationNotSupported`.
  RegistryResult<LatestVersions> latest_versions(std::set<std::string> names,
                                                 const platform::Platform& platform) const override;
  // `OperationNotSupported`.
  RegistryResult<std::vector<std::string>> list_packages(const platform::Platform& platform) const override;
  // `OperationNotSupported`.
  RegistryResult<std::vector<std::string>> list_packages_for_current_platform() const override;
  // Copies `package_dir`/<file name> into `destination` (replacing a file of
  // that name, with the source's permission bits) and checks its SHA-256
  // against the version line, as a download is checked: a failed copy is
  // `Io`, a different digest `PackageChecksumFailure`. The reporter is not
  // called.
  RegistryResult<std::filesystem::path> download_package(const ResolvedPackage& package,
                                                         const std::filesystem::path& destination,
                                                         output::ProgressReporter* reporter) const override;
  // The tarball read straight from the package folder, with the failures
  // of `download_package` (its copy to `scratch` being what fails).
  RegistryResult<std::unique_ptr<PackageStream>> open_package(const ResolvedPackage& package,
                                                              const std::filesystem::path& scratch,
                                                              output::ProgressReporter* reporter) const override;

 private:
  std::filesystem::path index_dir_;
  std::filesystem::path package_dir_;
};

}  // namespace tolvane::registry
