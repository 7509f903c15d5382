#pragma once

// The installed database: the packages installed in the home directory as
// their folders in <home>/installed hold them (package/store_paths.h names
// the files). A package is installed exactly when its folder holds its
// list `files`; it is unfinished while its folder holds a pending list.
// Reading only: package/commit.h installs, package/removal.h removes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "package/file_list.h"
#include "package/manifest.h"
#include "package/store_paths.h"
#include "platform/platform.h"

namespace tolvane::package {

struct InstalledPackage {
  // Absolute paths, as read from the installed list.
  std::vector<FileListEntry> files;
  std::string name;
  platform::Platform platform;
};

// Fails with an installed-package error: "PackageNotInstalled" when the
// folder holds no readable `files`, "FileList" when the list cannot be
// read, "Io" when the home directory cannot be found.
base::Result<InstalledPackage> open_installed_package(std::string_view name, const platform::Platform& platform);

// The installed copy of the manifest; "Manifest" or "Io" on failure.
base::Result<Manifest> read_installed_manifest(const InstalledPackage& package);

// A change of the package was cut off (by a kill or a failed rename): its
// files may be part old, part new, so it counts as needing to be installed
// again whatever its manifest says.
bool installation_unfinished(const InstalledPackage& package);

// What a command asks of an installed package before it acts on it, from
// the store as it stands (package/store_transaction.h: read once for the
// command's run, read again after another process's change).
struct InstalledStatus {
  // As `installation_unfinished` tells.
  bool unfinished = false;
  // As `read_installed_manifest` gives it.
  base::Result<Manifest> manifest;
};
// Fails as `open_installed_package` does: "PackageNotInstalled", "FileList"
// (a list that is there but cannot be read) or "Io".
base::Result<InstalledStatus> installed_status(std::string_view name, const platform::Platform& platform);

// Names of the packages installed for `platform`, in directory order.
base::Result<std::vector<std::string>> installed_package_names_for_platform(const platform::Platform& platform);
// The same for `current_platform()`.
base::Result<std::vector<std::string>> installed_package_names();

// For readers of many installed packages (`list`, `search`): the package
// and its installed manifest read together, the same as
// `open_installed_package` and then `read_installed_manifest` give them,
// with the folders of every list resolved through `folders`.
struct InstalledPackageRead {
  InstalledPackage package;
  base::Result<Manifest> manifest;
};
base::Result<InstalledPackageRead> read_installed_package(std::string_view name, const platform::Platform& platform,
                                                          FolderResolver& folders);

}  // namespace tolvane::package
