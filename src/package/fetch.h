#pragma once

// Fetching a package from an index: download, unpack, verify. Nothing
// installed is touched.

#include <filesystem>
#include <string>

#include "output/task.h"
#include "package/operation_error.h"
#include "package/tarball.h"
#include "registry/backend.h"

namespace tolvane::package {

// A package downloaded from an index, unpacked and verified, not yet
// installed. Discarding it removes the unpacked files.
struct FetchedPackage {
  registry::ResolvedPackage resolved;
  // "{name_and_platform}-{version}" of the index entry.
  std::string text;
  UnpackedPackage unpacked;
};

// How a fetch reports: on a task as percentages (0 % "Downloading", the
// download mapped onto 0..70 %, 80 % "Verifying"), or as lines above the
// bar ("Downloading", "Verifying") without percentages.
enum class FetchReport { Progress, Lines };

// Downloads the resolved package and unpacks it as it arrives into a fresh
// folder "<name>-<pid>-XXXXXX" of <home>/tmp, verifies it, and checks that
// its manifest names the package and platform that were asked for.
OperationResult<FetchedPackage> fetch_package(const std::filesystem::path& home, const registry::RegistryBackend& index,
                                              registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                              FetchReport report);

}  // namespace tolvane::package
