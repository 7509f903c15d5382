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

#include <filesystem>
#include <string>

#include "output/output.h"
#include "output/task.h"
#include "package/fetch.h"
#include "package/install_batch.h"
#include "package/manifest.h"
#include "package/operation_error.h"
#include "package/store_run.h"
#include "registry/backend.h"
#include "semver/semver.h"

namespace tolvane::package {

// "Package version in manifest could not be parsed ..." ends the run: an
// installed manifest only ever comes from a verified tarball.
semver::Version installed_manifest_version(const Manifest& manifest);

// Hands a fetched package to the batch (90 % "Installing" on the
// reporter); the batch's commit puts it in place, replacing an installed
// package of the same name and platform.
void install_fetched_package(FetchedPackage& fetched, output::ProgressReporter& reporter, InstallBatch& batch);

// `fetch_package` with progress, then `install_fetched_package`, for a
// package the caller has resolved. The task is neither set to 100 % nor
// finished: the caller does that.
OperationStatus download_verify_install(const std::filesystem::path& home, const registry::RegistryBackend& index,
                                        registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                        InstallBatch& batch);

// Brings an installed package to the index's newest version (any version
// without pre-release). Success includes "already the newest version" and a
// classification mismatch, both of which change nothing. Lines go above
// the task's bar; the output's mode decides whether they show. The new
// package goes into the batch, whose commit installs it.
OperationStatus upgrade_package(StoreRun& run, const std::filesystem::path& home, const registry::RegistryBackend& index,
                                const std::string& name, const output::Output& output, output::TaskHandle& task,
                                InstallBatch& batch);
// The same with the index's answer for the package (`find_package_version`
// with no requirement), asked for beforehand.
OperationStatus upgrade_package(StoreRun& run, const std::filesystem::path& home, const registry::RegistryBackend& index,
                                const std::string& name, registry::RegistryResult<registry::ResolvedPackage> resolved,
                                const output::Output& output, output::TaskHandle& task, InstallBatch& batch);

// Whether `upgrade_package` would download `resolved` for the installed
// package as it stands (for asking the index for it ahead of its turn).
bool upgrade_would_download(StoreRun& run, const std::string& name, const registry::ResolvedPackage& resolved);

// Removes an installed package of the running platform and prints
// "Uninstalled {name}" above the task's bar; also a package that an install
// or a removal cut off left half in place, which counts as not installed.
OperationStatus uninstall_package(StoreRun& run, const std::string& name, const output::Output& output,
                                  output::TaskHandle& task);

}  // namespace tolvane::package
