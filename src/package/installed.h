#pragma once

// Packages installed in the home directory: one folder per package in
// <home>/installed named "{name}-{platform}", holding a copy of the
// manifest and the file list `files` that names every installed file. The
// list is the commit point: a package is installed exactly when its folder
// holds `files`.

#include <filesystem>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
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

// Installs a verified package into the home directory, under the package
// folder's lock and then the store's (a lock on the `installed` folder that
// changes of other packages take too). A payload file that another installed package lists
// refuses the install before anything changes. Every file is put in place
// with one rename of a staged copy that is on the disk already: the
// payload outside `bin`, then `bin`, then the manifest, and the installed
// `files` list last; files that only a previous installation of the same
// package named (and no other package lists) are removed after that. An
// unfinished-commit list (see package/ownership.h) stands from before the
// first staged file until the end. Fails with a package-impl error
// ("ParsePlatformInManifest", "ManifestNotInFileList",
// "FileOfAnotherPackage", "FileList", "Io") or "Interrupted".
base::Status install_unpacked_package(UnpackedPackage& unpacked);

// A package of `install_unpacked_packages` that failed: its position and
// error.
struct BatchInstallFailure {
  std::size_t index;
  base::Error error;
};

// Installs verified packages in order with the outcome of installing them
// one after another, as one commit: every package's folder lock (taken in
// the order of the folders' names) and the store's lock, every file of
// every package staged, one step that puts all of them on the disk, then
// each package's renames in the order above. A package that fails ends the
// run with its failure: those before it are installed, those after it are
// not touched. A termination request while files are staged installs none.
std::expected<void, BatchInstallFailure> install_unpacked_packages(std::span<UnpackedPackage* const> packages);

// Removes the package under its folder's lock and the store's, as its list
// reads once the locks are held: the listed files (never anything outside the home
// directory, never a folder, never a file that another installed package
// lists too), the manifest after them, then the list, then the package's
// folder when it is empty. Fails with an installed-package error ("Io",
// "FileList", or "PackageNotInstalled" when the list went meanwhile).
base::Status remove_installed_package(InstalledPackage package);

// Removes the package of that name and platform as a commit of its own: its
// list moves to the unfinished-removal name (the package counts as not
// installed from then on), the commands go first, then the rest of what
// its lists name (an unfinished commit's list too; never a file another
// package lists, never what the home keeps for itself, never a path
// outside the home), the manifest, the lists, and the folder when empty.
// A package with only an unfinished commit or removal is removed the same
// way. "PackageNotInstalled" when the folder holds none of these lists.
base::Status remove_package(std::string_view name, const platform::Platform& platform);

// A commit of the package was cut off (by a kill or a failed rename): its
// files may be part old, part new, so it counts as needing to be installed
// again whatever its manifest says.
bool installation_unfinished(const InstalledPackage& package);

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
