#include "registry/backend.h"

namespace tolvane::registry {
namespace {

base::Status not_supported(std::string_view operation) {
  return base::fail("Operation '" + std::string(operation) + "' not supported for this type of package index");
}

}  // namespace

std::string ResolvedPackage::to_string() const { return entry.name_and_platform + "-" + entry.version.to_string(); }

std::string ResolvedPackage::file_name() const { return to_string() + ".tar.gz"; }

std::vector<RegistryResult<ResolvedPackage>> RegistryBackend::find_package_versions(
    const std::vector<PackageQuery>& queries, const platform::Platform& platform) const {
  std::vector<RegistryResult<ResolvedPackage>> results;
  results.reserve(queries.size());
  for (const PackageQuery& query : queries) results.push_back(find_package_version(query.name, platform, query.requirement));
  return results;
}

void RegistryBackend::expect_downloads(const std::vector<ResolvedPackage>&) const {}

base::Status RegistryBackend::download_registry(const std::filesystem::path&, const std::vector<std::string>&,
                                                const std::vector<std::string>&) const {
  return not_supported("download_registry");
}

base::Status RegistryBackend::upload_to_registry(const std::filesystem::path&, const std::vector<std::string>&,
                                                 const std::vector<std::string>&, const UploadOptions&) const {
  return not_supported("upload_to_registry");
}

base::Status RegistryBackend::sync_to(const std::filesystem::path&) const { return not_supported("sync_to"); }

base::Status RegistryBackend::copy_package_cache_to(const std::filesystem::path&, const std::filesystem::path&) const {
  return not_supported("copy_package_cache_to");
}

}  // namespace tolvane::registry
