#include "package/installed.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/internal.h"
#include "base/utf8.h"
#include "home/home.h"
#include "package/errors.h"

namespace tolvane::package {

namespace fs = std::filesystem;

base::Result<InstalledPackage> open_installed_package(std::string_view name, const platform::Platform& platform) {
  auto list = installed_file_list_path(name, platform);
  if (!list) return base::fail(installed_package_error::io(list.error()));
  struct stat st{};
  if (::stat(list->c_str(), &st) != 0) return base::fail(installed_package_error::package_not_installed());
  auto files = read_file_list_keeping_links(*list);
  if (!files) return base::fail(installed_package_error::file_list(files.error()));
  return InstalledPackage{std::move(*files), std::string(name), platform};
}

base::Result<Manifest> read_installed_manifest(const InstalledPackage& package) {
  auto dir = installed_package_dir(package.name, package.platform);
  if (!dir) return base::fail(installed_package_error::io(dir.error()));
  auto manifest = read_manifest_file(PackageFolder{std::move(*dir)}.manifest());
  if (!manifest) return base::fail(installed_package_error::manifest(manifest.error()));
  return std::move(*manifest);
}

bool installation_unfinished(const InstalledPackage& package) {
  auto dir = installed_package_dir(package.name, package.platform);
  return dir && ::access(PackageFolder{std::move(*dir)}.pending_list().c_str(), F_OK) == 0;
}

base::Result<std::vector<std::string>> installed_package_names_for_platform(const platform::Platform& platform) {
  // Anchored at both ends, the platform text taken literally: only
  // "<name>-<platform>" itself matches, never a leftover with a suffix.
  const RE2 pattern("(.*)-" + RE2::QuoteMeta(platform::fmt_platform(platform)));
  if (!pattern.ok()) {
    base::internal_error("Unable to compile regex pattern for package location (should have been well-defined)");
  }
  auto installed = home::installed_dir();
  if (!installed) return base::fail(installed.error());
  std::vector<std::string> names;
  auto read = base::for_each_dir_entry(*installed, [&](std::string_view entry) {
    std::string name;
    if (base::is_valid_utf8(entry) && RE2::FullMatch(entry, pattern, &name)) {
      // Only a folder holding a list is an installed package; a folder
      // that a failed or interrupted install left behind is not.
      struct stat st{};
      const fs::path list = PackageFolder{*installed / entry}.list();
      if (::stat(list.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    return true;
  });
  if (!read) {
    if (read.error().os_errno() == ENOENT && names.empty()) return names;
    return base::fail(base::with_path_if_out_of_descriptors(read.error(), *installed));
  }
  return names;
}

base::Result<std::vector<std::string>> installed_package_names() {
  return installed_package_names_for_platform(platform::current_platform());
}

base::Result<InstalledPackageRead> read_installed_package(std::string_view name, const platform::Platform& platform,
                                                          FolderResolver& folders) {
  auto dir = installed_package_dir(name, platform);
  if (!dir) return base::fail(installed_package_error::io(dir.error()));
  const PackageFolder folder{std::move(*dir)};
  auto files = read_file_list_keeping_links(folder.list(), folders);
  if (!files) {
    // As `open_installed_package`: a list that is not there (the stat
    // fails) means not installed; one that is there but cannot be read is
    // a list error. The stat is only needed when the read failed.
    struct stat st{};
    if (::stat(folder.list().c_str(), &st) != 0) return base::fail(installed_package_error::package_not_installed());
    return base::fail(installed_package_error::file_list(files.error()));
  }
  InstalledPackageRead read{InstalledPackage{std::move(*files), std::string(name), platform}, Manifest{}};
  auto manifest = read_manifest_file(folder.manifest());
  if (manifest) {
    read.manifest = std::move(*manifest);
  } else {
    read.manifest = base::fail(installed_package_error::manifest(manifest.error()));
  }
  return read;
}

}  // namespace tolvane::package
