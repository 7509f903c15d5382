#include "registry/offline.h"

#include <system_error>

#include "digest/sha256.h"

namespace tolvane::registry {
namespace fs = std::filesystem;

RegistryResult<ResolvedPackage> OfflinePackageIndex::find_package_version(const std::string& name,
                                                                          const platform::Platform& platform,
                                                                          const semver::VersionReq& requirement) const {
  // A name that is no plain file name (a path into other folders) names no
  // version file of this index.
  if (!check_index_name(name)) return fail(RegistryError::package_not_found_in_registry());
  auto entries = read_package_index_file(index_dir_ / platform::fmt_platform(platform) / name);
  if (!entries) return fail(RegistryError::package_not_found_in_registry());
  auto chosen = select_matching_version(*entries, requirement);
  if (!chosen) return fail(RegistryError::package_index_file(chosen.error()));
  return ResolvedPackage{std::move(*chosen), name, platform};
}

RegistryResult<LatestVersions> OfflinePackageIndex::latest_versions(std::set<std::string> /*names*/,
                                                                    const platform::Platform& /*platform*/) const {
  return fail(RegistryError::operation_not_supported());
}

RegistryResult<std::vector<std::string>> OfflinePackageIndex::list_packages(
    const platform::Platform& /*platform*/) const {
  return fail(RegistryError::operation_not_supported());
}

RegistryResult<std::vector<std::string>> OfflinePackageIndex::list_packages_for_current_platform() const {
  return fail(RegistryError::operation_not_supported());
}

RegistryResult<fs::path> OfflinePackageIndex::download_package(const ResolvedPackage& package,
                                                               const fs::path& destination,
                                                               output::ProgressReporter* /*reporter*/) const {
  // The file name comes from the index: it must not lead out of the two
  // folders.
  if (auto checked = check_index_name(package.entry.name_and_platform); !checked) {
    return fail(RegistryError::unexpected_error(checked.error().message()));
  }
  const std::string file_name = package.file_name();
  const fs::path target = destination / file_name;
  std::error_code ec;
  fs::copy_file(package_dir_ / file_name, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(RegistryError::io(base::Error::io(ec.value())));

  auto digest = digest::sha256_file_hex(target);
  if (!digest) return fail(RegistryError::io(digest.error()));
  if (*digest != package.entry.checksum) {
    return fail(RegistryError::package_checksum_failure(package.entry.name_and_platform));
  }
  return target;
}

}  // namespace tolvane::registry
