#include "package/installed.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/fs.h"
#include "base/internal.h"
#include "base/utf8.h"
#include "home/home.h"
#include "package/errors.h"
#include "package/store_snapshot.h"
#include "package/store_transaction.h"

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

base::Result<InstalledStatus> installed_status(std::string_view name, const platform::Platform& platform) {
  using namespace installed_package_error;
  auto home = resolved_home_dir();
  if (!home) return base::fail(io(home.error()));
  const std::shared_ptr<StoreSnapshot> store = current_snapshot(*home);
  if (store->listing_error()) return base::fail(io(*store->listing_error()));
  const FolderRecord* folder = store->folder(package_folder_name(name, platform));
  if (!folder || !folder->list.present()) return base::fail(package_not_installed());
  if (folder->list.error) return base::fail(file_list(*folder->list.error));
  InstalledStatus status{folder->pending.present(), Manifest{}};
  const base::Result<Manifest>& manifest = store->manifest(*folder);
  if (manifest) {
    status.manifest = *manifest;
  } else {
    status.manifest = base::fail(installed_package_error::manifest(manifest.error()));
  }
  return status;
}

base::Result<std::vector<std::string>> installed_package_names_for_platform(const platform::Platform& platform) {
  // Anchored at both ends, the platform text taken literally: only
  // "<name>-<platform>" itself matches, never a leftover with a suffix.
  const RE2 pattern("(.*)-" + RE2::QuoteMeta(platform::fmt_platform(platform)));
  if (!pattern.ok()) {
    base::internal_error("Unable to compile regex pattern for package location (should have been well-defined)");
  }
  auto home = resolved_home_dir();
  if (!home) {
    // No home yet: nothing installed.
    if (home.error().os_errno() == ENOENT) return std::vector<std::string>{};
    return base::fail(home.error());
  }
  const std::shared_ptr<StoreSnapshot> store = current_snapshot(*home);
  if (store->listing_error()) return base::fail(*store->listing_error());
  std::vector<std::string> names;
  for (const FolderRecord* folder : store->folders()) {
    std::string name;
    // Only a folder holding a list is an installed package; a folder that
    // a failed or interrupted install left behind is not.
    if (folder->list.regular && base::is_valid_utf8(folder->name) && RE2::FullMatch(folder->name, pattern, &name)) {
      names.push_back(std::move(name));
    }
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
