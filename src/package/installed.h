#pragma once

// The installed database: the packages installed in the home directory as
// their folders in <home>/installed hold them (package/store_paths.h names
// the files). A package is installed exactly when its folder holds its
// list `files`; it is unfinished while its folder holds a pending list.
// Every question is answered from the run's snapshot of the store
// (package/store_run.h): read once for the run, read again after another
// process's change. Reading only: package/commit.h installs,
// package/removal.h removes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "package/file_list.h"
#include "package/manifest.h"
#include "package/store_run.h"
#include "platform/platform.h"

namespace tolvane::package {

struct InstalledPackage {
  // As the installed list names them: absolute paths of the resolved home,
  // joined to the package folder as text (links kept).
  std::vector<FileListEntry> files;
  std::string name;
  platform::Platform platform;
  // A change of the package was cut off (by a kill or a failed rename): its
  // files may be part old, part new, so it counts as needing to be
  // installed again whatever its manifest says.
  bool unfinished = false;
};

// Fails with an installed-package error: "PackageNotInstalled" when the
// folder holds no `files`, "FileList" when the list is there but cannot be
// read, "Io" when the home directory cannot be found or the store cannot
// be read whole.
base::Result<InstalledPackage> open_installed_package(StoreRun& run, std::string_view name,
                                                      const platform::Platform& platform);

// The installed copy of the manifest; "Manifest" or "Io" on failure.
base::Result<Manifest> read_installed_manifest(StoreRun& run, const InstalledPackage& package);

// Names of the packages installed for `platform`, in directory order.
base::Result<std::vector<std::string>> installed_package_names_for_platform(StoreRun& run,
                                                                            const platform::Platform& platform);
// The same for `current_platform()`.
base::Result<std::vector<std::string>> installed_package_names(StoreRun& run);

}  // namespace tolvane::package
