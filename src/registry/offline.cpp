#include "registry/offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/staged_file.h"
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
  if (!entries) {
    // A file refused for what it is (no regular file, too large), or one
    // that could not be opened for want of descriptors, is named; any other
    // failure to read it means the package is not there.
    for (const base::Error* e = &entries.error(); e != nullptr; e = e->cause()) {
      const int err = e->os_errno();
      if (err == EINVAL || err == EFBIG || err == EMFILE || err == ENFILE) {
        return fail(RegistryError::io(entries.error()));
      }
    }
    return fail(RegistryError::package_not_found_in_registry());
  }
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

namespace {

base::Error copy_error(const fs::path& source, const fs::path& target, const base::Error& cause) {
  return base::Error::context(
      fmt::format("Failed to copy {} to {}", base::display_path(source), base::display_path(target)), cause);
}

// A tarball read where it lies names only its source: nothing is written.
base::Error read_error(const fs::path& source, const base::Error& cause) {
  return base::Error::context(fmt::format("Failed to read {}", base::display_path(source)), cause);
}

// The source's tarball opened without blocking, and only a regular file: a
// FIFO or a device in its place would be waited on or read without end.
base::Result<std::pair<base::UniqueFd, struct stat>> open_tarball(const fs::path& source) {
  base::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::Error::io(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error::io(EINVAL, "not a regular file"));
  return std::pair{std::move(fd), st};
}

// The tarball read from the source, hashed as it is read.
class SourceTarball final : public PackageStream {
 public:
  SourceTarball(const ResolvedPackage& package, fs::path source, base::UniqueFd fd)
      : package_(package), source_(std::move(source)), fd_(std::move(fd)) {}

  RegistryResult<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(RegistryError::io(read_error(source_, base::Error::io(errno))));
      digest_.update(buffer.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

  RegistryResult<void> finish() override {
    auto digest = digest_.hex();
    if (!digest) return fail(RegistryError::io(read_error(source_, digest.error())));
    if (*digest != package_.entry.checksum) {
      return fail(RegistryError::package_checksum_failure(package_.entry.name_and_platform));
    }
    return {};
  }

 private:
  const ResolvedPackage package_;
  fs::path source_;
  base::UniqueFd fd_;
  digest::Sha256 digest_;
};

}  // namespace

RegistryResult<std::unique_ptr<PackageStream>> OfflinePackageIndex::open_package(
    const ResolvedPackage& package, const fs::path& /*scratch*/, output::ProgressReporter* /*reporter*/) const {
  if (auto checked = check_index_name(package.entry.name_and_platform); !checked) {
    return fail(RegistryError::unexpected_error(checked.error().message()));
  }
  const fs::path source = package_dir_ / package.file_name();
  auto opened = open_tarball(source);
  if (!opened) return fail(RegistryError::io(read_error(source, opened.error())));
  // Read ahead at once: the whole file is wanted.
  (void)::posix_fadvise(opened->first.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<SourceTarball>(package, source, std::move(opened->first));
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
  const fs::path source = package_dir_ / file_name;
  const fs::path target = destination / file_name;
  auto copy_failed = [&](const base::Error& cause) { return fail(RegistryError::io(copy_error(source, target, cause))); };

  auto opened = open_tarball(source);
  if (!opened) return copy_failed(opened.error());
  const int fd = opened->first.get();
  const struct stat& st = opened->second;

  // As a download: the copy gets a staged name that only the checksum's
  // match turns into the final one; a copy that fails is removed.
  auto staged = base::StagedFile::create(target, st.st_mode & 0777);
  if (!staged) return copy_failed(staged.error());
  if (auto ok = staged->copy_from(fd, static_cast<std::uint64_t>(st.st_size)); !ok) return copy_failed(ok.error());
  if (auto ok = staged->close(); !ok) return copy_failed(ok.error());

  auto digest = digest::sha256_file_hex(staged->staged_path());
  if (!digest) return copy_failed(digest.error());
  if (*digest != package.entry.checksum) {
    return fail(RegistryError::package_checksum_failure(package.entry.name_and_platform));
  }
  if (auto ok = staged->commit(); !ok) return copy_failed(ok.error());
  return target;
}

}  // namespace tolvane::registry
