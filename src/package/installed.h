#pragma once

// Packages installed in the home directory: one folder per package in
// <home>/installed named "{name}-{platform}", holding a copy of the
// manifest and the file list `files` that names every installed file. The
// list is the commit point: a package is installed exactly when its folder
// holds `files`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "package/file_list.h"
#include "package/manifest.h"
#include "package/tarball.h"
#include "platform/platform.h"

namespace tolvane::package {

inline constexpr std::string_view INSTALL_LOG_TARGET = "tolvane_package::package_impl";
inline constexpr std::string_view REMOVE_LOG_TARGET = "tolvane_package::installed_package";

struct InstalledPackage {
  // Absolute paths, as read from the installed list.
  std::vector<FileListEntry> files;
  std::string name;
  platform::Platform platform;
};

// <home>/installed/<name>-<platform text>; only computes the path.
base::Result<std::filesystem::path> installed_package_dir(std::string_view name, const platform::Platform& platform);
// The same joined with `files`.
base::Result<std::filesystem::path> installed_file_list_path(std::string_view name,
                                                            const platform::Platform& platform);

// Fails with an installed-package error: "PackageNotInstalled" when the
// folder holds no readable `files`, "FileList" when the list cannot be
// read, "Io" when the home directory cannot be found.
base::Result<InstalledPackage> open_installed_package(std::string_view name, const platform::Platform& platform);

// The installed copy of the manifest; "Manifest" or "Io" on failure.
base::Result<Manifest> read_installed_manifest(const InstalledPackage& package);

// Installs a verified package into the home directory. Every file is put
// in place with one rename of a staged copy, the installed `files` list
// last; files that only a previous installation of the same package named
// are removed after that. A previous installation stays whole and usable
// until the new list is in place. Fails with a package-impl error
// ("ParsePlatformInManifest", "ManifestNotInFileList", "FileList", "Io").
base::Status install_unpacked_package(UnpackedPackage& unpacked);

// Removes the listed files (never anything outside the home directory, never
// a folder), then the list, then the package's folder when it is empty.
// Fails with an installed-package error ("Io").
base::Status remove_installed_package(InstalledPackage package);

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

// "tolvane" gives "core", "tolvane-X" gives X (possibly empty), anything
// else none.
std::optional<std::string> command_name_from_package(std::string_view package_name);

}  // namespace tolvane::package
