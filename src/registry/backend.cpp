/*
 * Supplies what an index gets when it overrides nothing but the pure virtual operations. Batch
 * queries go one by one through find_package_version, and a package stream is made by letting
 * download_package write the whole tarball to a temporary folder and reading it back. The
 * mirroring operations refuse with an error naming the operation. The limit on simultaneous
 * requests is also worked out here, from a fixed maximum and the process's share of descriptors.
 */
#include "registry/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/descriptor_budget.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/tempdir.h"
#include "http/http.h"

namespace tolvane::registry {

bool starts_over(const RegistryError& error) { return http::is_restart(error.error()); }

namespace {

// A tarball already downloaded and checked, read back from its file in a
// folder that goes with it.
class DownloadedTarball final : public PackageStream {
 public:
  DownloadedTarball(base::TempDir folder, std::filesystem::path path, base::UniqueFd fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(std::move(fd)) {}
  // May give fewer bytes than the buffer holds, and 0 at the end of the file. A read interrupted
  // by a signal is repeated, because EINTR says nothing about the file.
  RegistryResult<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return fail(RegistryError::io(base::with_path(base::Error::io(errno), path_)));
    }
  }
  // Has no checksum to compare: it relies on download_package having done that before the file was
  // opened.
  RegistryResult<void> finish() override { return {}; }

 private:
  // Members are destroyed in reverse order, so the descriptor is closed before the folder goes.
  // Keep the folder first.
  base::TempDir folder_;
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

base::Status not_supported(std::string_view operation) {
  return base::fail("Operation '" + std::string(operation) + "' not supported for this type of package index");
}

}  // namespace

std::size_t requests_in_flight() {
  // With a share of 3 slots the limit is 3; with 100 it is 8.
  return std::min(MAX_REQUESTS_IN_FLIGHT, base::run_descriptor_shares().request_slots);
}

std::string ResolvedPackage::to_string() const { return entry.name_and_platform + "-" + entry.version.to_string(); }

std::string ResolvedPackage::file_name() const { return to_string() + ".tar.gz"; }

// A failed query does not stop the later ones, and the `optional` mark plays no part here.
std::vector<RegistryResult<ResolvedPackage>> RegistryBackend::find_package_versions(
    const std::vector<PackageQuery>& queries, const platform::Platform& platform) const {
  std::vector<RegistryResult<ResolvedPackage>> results;
  results.reserve(queries.size());
  for (const PackageQuery& query : queries) results.push_back(find_package_version(query.name, platform, query.requirement));
  return results;
}

RegistryResult<std::unique_ptr<PackageStream>> RegistryBackend::open_package(
    const ResolvedPackage& package, const std::filesystem::path& scratch, output::ProgressReporter* reporter) const {
  // A folder of its own keeps this tarball apart from others in the shared scratch folder. On each
  // early return below it is dropped along with the local variable.
  auto folder = base::TempDir::create_in(scratch, package.name);
  if (!folder) return fail(RegistryError::io(folder.error()));
  auto tarball = download_package(package, folder->path(), reporter);
  if (!tarball) return fail(tarball.error());
  base::UniqueFd fd(::open(tarball->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(RegistryError::io(base::with_path(base::Error::io(errno), *tarball)));
  // The folder must move into the stream; left as a local, it would go when this function returns.
  return std::make_unique<DownloadedTarball>(std::move(*folder), *tarball, std::move(fd));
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
