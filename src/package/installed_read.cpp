// The reading side of the package store for readers of many packages.

#include <sys/stat.h>

#include <cerrno>

#include "package/errors.h"
#include "package/installed.h"

namespace tolvane::package {

namespace fs = std::filesystem;

base::Result<InstalledPackageRead> read_installed_package(std::string_view name, const platform::Platform& platform,
                                                          FolderResolver& folders) {
  auto dir = installed_package_dir(name, platform);
  if (!dir) return base::fail(installed_package_error::io(dir.error()));
  const fs::path list = *dir / "files";
  auto files = read_file_list_keeping_links(list, folders);
  if (!files) {
    // As `open_installed_package`: a list that is not there (the stat
    // fails) means not installed; one that is there but cannot be read is
    // a list error. The stat is only needed when the read failed.
    struct stat st{};
    if (::stat(list.c_str(), &st) != 0) return base::fail(installed_package_error::package_not_installed());
    return base::fail(installed_package_error::file_list(files.error()));
  }
  InstalledPackageRead read{InstalledPackage{std::move(*files), std::string(name), platform}, Manifest{}};
  auto manifest = read_manifest_file(*dir / "manifest.json");
  if (manifest) {
    read.manifest = std::move(*manifest);
  } else {
    read.manifest = base::fail(installed_package_error::manifest(manifest.error()));
  }
  return read;
}

}  // namespace tolvane::package
