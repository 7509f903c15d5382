#pragma once

// The one interface through which the package commands and the package
// store use a package index, whatever its kind (an Artifactory server, an
// offline source). A command holds one for its whole run.
//
// The query and download operations fail with a `RegistryError`; the
// mirroring operations fail with a general error, and their default bodies
// refuse the operation ("Operation '{}' not supported for this type of
// package index").

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "output/task.h"
#include "platform/platform.h"
#include "registry/error.h"
#include "registry/index_file.h"
#include "semver/semver.h"

namespace tolvane::registry {

// The version `find_package_version` chose; the input of `download_package`.
struct ResolvedPackage {
  IndexEntry entry;            // copy of the chosen version line
  std::string name;            // the package name asked for
  platform::Platform platform;  // the platform asked for

  // "{name_and_platform}-{version}"
  std::string to_string() const;
  // "{name_and_platform}-{version}.tar.gz": the tarball's file name.
  std::string file_name() const;
};

// A package's tarball read as it arrives (`RegistryBackend::open_package`),
// hashed on the way.
class PackageStream {
 public:
  virtual ~PackageStream() = default;
  // The next bytes of the tarball; 0 at its end. Fails as
  // `download_package` fails while it transfers the body.
  virtual RegistryResult<std::size_t> read(std::span<char> buffer) = 0;
  // Once `read` gave 0: the SHA-256 of every byte read compared with the
  // entry's checksum (`PackageChecksumFailure`).
  virtual RegistryResult<void> finish() = 0;
};

// Whether a `PackageStream` read failed because the download starts over
// (its file changed on the server while it was resumed after a cut): the
// next read gives the tarball's first byte again.
bool starts_over(const RegistryError& error);

// Switches of `upload_to_registry`.
struct UploadOptions {
  bool upload_config = false;
  bool upload_init = false;
  bool force = false;
  bool dry_run = false;
};

// Requests an index has on the wire at once when it is asked many
// questions together: a few connections, as a browser opens to one server.
inline constexpr std::size_t MAX_REQUESTS_IN_FLIGHT = 8;

// How many requests an index may have on the wire at once, the tarballs
// asked for ahead of their turn counted alike: `MAX_REQUESTS_IN_FLIGHT`,
// fewer where the process may open few descriptors
// (base/descriptor_budget.h).
std::size_t requests_in_flight();

// A package to resolve: its name and what its version must satisfy.
struct PackageQuery {
  std::string name;
  semver::VersionReq requirement;
  // A question only its asker needs (the core's newest release, for a
  // notice): its failure ends none of the others.
  bool optional = false;
};

// Package name -> latest version listed, or none.
using LatestVersions = std::map<std::string, std::optional<semver::Version>>;

class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;

  // The object itself, for a holder that wants its concrete kind
  // (dynamic_cast). Nothing in the system needs it.
  virtual const RegistryBackend& as_any() const { return *this; }
  virtual RegistryBackend& as_any_mut() { return *this; }

  // The highest non-yanked version of the package for the platform that
  // satisfies the requirement.
  virtual RegistryResult<ResolvedPackage> find_package_version(const std::string& name,
                                                               const platform::Platform& platform,
                                                               const semver::VersionReq& requirement) const = 0;
  // For every query, in order, what `find_package_version` gives for it.
  // An index may ask for them all at once; this default asks in turn.
  virtual std::vector<RegistryResult<ResolvedPackage>> find_package_versions(
      const std::vector<PackageQuery>& queries, const platform::Platform& platform) const;
  // For every name asked for, the latest version the platform's summary
  // lists (none when it lists none).
  virtual RegistryResult<LatestVersions> latest_versions(std::set<std::string> names,
                                                         const platform::Platform& platform) const = 0;
  // The packages that have a version file in the platform's folder.
  virtual RegistryResult<std::vector<std::string>> list_packages(const platform::Platform& platform) const = 0;
  virtual RegistryResult<std::vector<std::string>> list_packages_for_current_platform() const = 0;
  // Writes the package's tarball into `destination` (an existing folder)
  // and returns its path. `reporter`, when given, receives percentages.
  virtual RegistryResult<std::filesystem::path> download_package(const ResolvedPackage& package,
                                                                 const std::filesystem::path& destination,
                                                                 output::ProgressReporter* reporter) const = 0;
  // The package's tarball as a stream, with the requests, progress reports
  // and failures of `download_package` up to its body; nothing is trusted
  // before `finish` found the checksum right. `scratch` is an existing
  // folder shared with others, where the index may make temporary folders
  // of its own (base::TempDir): this default downloads the tarball into one
  // there and reads it back, the folder going with the stream.
  virtual RegistryResult<std::unique_ptr<PackageStream>> open_package(const ResolvedPackage& package,
                                                                      const std::filesystem::path& scratch,
                                                                      output::ProgressReporter* reporter) const;
  // Tells the index which packages `download_package` will be asked for
  // next: it may begin their transfers ahead of their turn. What a download
  // reports, and when, stays as without. Each call replaces the list;
  // transfers begun for packages no longer in it are dropped. This default
  // does nothing.
  virtual void expect_downloads(const std::vector<ResolvedPackage>& packages) const;

  // ---- Mirroring (general errors) ----
  virtual base::Status download_registry(const std::filesystem::path& target, const std::vector<std::string>& folders,
                                         const std::vector<std::string>& names) const;
  virtual base::Status upload_to_registry(const std::filesystem::path& source, const std::vector<std::string>& platforms,
                                          const std::vector<std::string>& packages, const UploadOptions& options) const;
  virtual base::Status sync_to(const std::filesystem::path& target) const;
  virtual base::Status copy_package_cache_to(const std::filesystem::path& cache_home,
                                             const std::filesystem::path& target) const;
};

}  // namespace tolvane::registry
