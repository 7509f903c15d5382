#pragma once

// The steps the package commands take for one package at a time, combining
// a package index with the package store: download, verify and install;
// upgrade to the index's newest version; uninstall. They report on the
// calling command's task, as percentages and descriptions or as lines above
// its bar.
//
// Nothing installed is touched before its replacement is verified: a new
// package is resolved, downloaded, unpacked, verified and checked to be the
// package and platform asked for, and only then put in place by the store's
// commit, which replaces a previous installation of the same package whole.
// A failure before that leaves the installed package as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tempdir.h"
#include "output/output.h"
#include "output/task.h"
#include "package/manifest.h"
#include "package/tarball.h"
#include "platform/platform.h"
#include "registry/backend.h"
#include "registry/error.h"
#include "semver/semver.h"

namespace tolvane::package {

// The error of the package operations. Every kind is transparent: it shows
// the wrapped error's message and causes.
class PackageOperationError {
 public:
  enum class Kind : std::uint8_t {
    Registry,          // a package index query or download failed
    Package,           // unpacking, verifying or installing failed
    InstalledPackage,  // opening, reading or removing the installed package failed
    IoError,           // <home>/tmp or the download folder could not be created
  };

  static PackageOperationError registry(const registry::RegistryError& error);
  static PackageOperationError package(base::Error error);
  static PackageOperationError installed_package(base::Error error);
  static PackageOperationError io_error(base::Error error);

  Kind kind() const { return kind_; }
  // The kind of the index's error for `Kind::Registry`, else none.
  std::optional<registry::RegistryErrorKind> registry_kind() const { return registry_kind_; }
  // The wrapped error behind a transparent wrapper named after the kind
  // ("Registry", "Package", "InstalledPackage", "IoError").
  base::Error to_error() const;

 private:
  PackageOperationError(Kind kind, base::Error error, std::optional<registry::RegistryErrorKind> registry_kind)
      : kind_(kind), error_(std::move(error)), registry_kind_(registry_kind) {}

  Kind kind_;
  base::Error error_;
  std::optional<registry::RegistryErrorKind> registry_kind_;
};

template <typename T>
using OperationResult = std::expected<T, PackageOperationError>;
using OperationStatus = std::expected<void, PackageOperationError>;

// "tolvane" for the command "core", else "tolvane-" and the command name.
std::string package_name_for_command(std::string_view command);

// "Package version in manifest could not be parsed ..." ends the run: an
// installed manifest only ever comes from a verified tarball.
semver::Version installed_manifest_version(const Manifest& manifest);

// A package downloaded from an index, unpacked and verified, not yet
// installed. Discarding it removes the download and the unpacked files.
struct FetchedPackage {
  registry::ResolvedPackage resolved;
  // "{name_and_platform}-{version}" of the index entry.
  std::string text;
  base::TempDir download_dir;
  UnpackedPackage unpacked;
};

// How a fetch reports: on a task as percentages (0 % "Downloading", the
// download mapped onto 0..70 %, 80 % "Verifying"), or as lines above the
// bar ("Downloading", "Verifying") without percentages.
enum class FetchReport { Progress, Lines };

// Downloads the resolved package into a fresh folder "<name>XXXXXX" of
// <home>/tmp, unpacks and verifies it, and checks that its manifest names the
// package and platform that were asked for.
OperationResult<FetchedPackage> fetch_package(const std::filesystem::path& home, const registry::RegistryBackend& index,
                                              registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                              FetchReport report);

// Fetched packages that a command working on a list puts in place together
// (`install_unpacked_packages`): one step makes all their files durable
// instead of one per package. The outcome is that of installing them one
// after another, as they were added: when one fails, those before it are
// installed and those after it are not.
class InstallBatch {
 public:
  // A package's failure is reported as "{failure_verb} {package name}"
  // over its error ("Failed to upgrade", "Failed to install").
  explicit InstallBatch(std::string failure_verb) : failure_verb_(std::move(failure_verb)) {}

  void add(FetchedPackage fetched);
  // Whether the waiting packages must be installed before the package of
  // that name is looked at: a decision about a package that waits here
  // needs it in place, and the tarballs and unpacked files waiting in the
  // home's `tmp` are bounded (about `MAX_WAITING_BYTES`), so a long list of
  // large packages does not need their whole size twice on disk.
  bool must_commit_before(std::string_view package_name) const;
  static constexpr std::uintmax_t MAX_WAITING_BYTES = 256ULL << 20;
  // Installs the packages added since the last commit; the first failure
  // under its message.
  base::Status commit();

 private:
  std::string failure_verb_;
  std::vector<FetchedPackage> packages_;
  std::uintmax_t waiting_bytes_ = 0;
};

// Puts a fetched package in place (90 % "Installing" on the reporter),
// replacing an installed package of the same name and platform. With a
// batch, the package is handed to it and installed by its commit.
OperationStatus install_fetched_package(FetchedPackage& fetched, output::ProgressReporter& reporter,
                                        InstallBatch* batch = nullptr);

// `fetch_package` with progress, then `install_fetched_package`, for a
// package the caller has resolved. The task is neither set to 100 % nor
// finished: the caller does that.
OperationStatus download_verify_install(const std::filesystem::path& home, const registry::RegistryBackend& index,
                                        registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                        InstallBatch* batch = nullptr);

// Brings an installed package to the index's newest version (any version
// without pre-release). Success includes "already the newest version" and a
// classification mismatch, both of which change nothing. Lines go above
// the task's bar; the output's mode decides whether they show. With a
// batch, the new package is installed by the batch's commit.
OperationStatus upgrade_package(const std::filesystem::path& home, const registry::RegistryBackend& index,
                                const std::string& name, const output::Output& output, output::TaskHandle& task,
                                InstallBatch* batch = nullptr);

// Removes an installed package of the running platform and prints
// "Uninstalled {name}" above the task's bar.
OperationStatus uninstall_package(const std::string& name, const output::Output& output, output::TaskHandle& task);

}  // namespace tolvane::package
