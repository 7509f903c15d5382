#include "package/installed.h"

#include <re2/re2.h>

#include <memory>

#include "base/internal.h"
#include "base/utf8.h"
#include "package/errors.h"
#include "package/store_paths.h"
#include "package/store_snapshot.h"

namespace tolvane::package {

namespace fs = std::filesystem;

base::Result<InstalledPackage> open_installed_package(StoreRun& run, std::string_view name,
                                                      const platform::Platform& platform) {
  using namespace installed_package_error;
  auto home = run.resolved_home();
  if (!home) return base::fail(io(home.error()));
  const std::shared_ptr<StoreSnapshot> store = run.current_snapshot(*home);
  if (store->listing_error()) return base::fail(io(*store->listing_error()));
  const FolderRecord* folder = store->folder(package_folder_name(name, platform));
  if (!folder || !folder->list.present()) return base::fail(package_not_installed());
  if (folder->list.error) return base::fail(file_list(*folder->list.error));
  return InstalledPackage{folder->list.entries, std::string(name), platform, folder->pending.present()};
}

base::Result<Manifest> read_installed_manifest(StoreRun& run, const InstalledPackage& package) {
  // The store as the package was opened from it.
  std::shared_ptr<StoreSnapshot> store = run.last_snapshot();
  if (!store) {
    auto home = run.resolved_home();
    if (!home) return base::fail(installed_package_error::io(home.error()));
    store = run.current_snapshot(*home);
  }
  const FolderRecord* folder = store->folder(package_folder_name(package.name, package.platform));
  // A folder the store no longer holds (another process removed it since
  // the package was opened) has no manifest there either: the file tells.
  const base::Result<Manifest> read =
      folder ? store->manifest(*folder)
             : read_manifest_file(PackageFolder{store->installed_dir() / package_folder_name(package.name, package.platform)}
                                      .manifest());
  if (!read) return base::fail(installed_package_error::manifest(read.error()));
  return *read;
}

base::Result<std::vector<std::string>> installed_package_names_for_platform(StoreRun& run,
                                                                            const platform::Platform& platform) {
  // Anchored at both ends, the platform text taken literally: only
  // "<name>-<platform>" itself matches, never a leftover with a suffix.
  const RE2 pattern("(.*)-" + RE2::QuoteMeta(platform::fmt_platform(platform)));
  if (!pattern.ok()) {
    base::internal_error("Unable to compile regex pattern for package location (should have been well-defined)");
  }
  auto home = run.resolved_home();
  if (!home) {
    // No home yet: nothing installed.
    if (home.error().os_errno() == ENOENT) return std::vector<std::string>{};
    return base::fail(home.error());
  }
  const std::shared_ptr<StoreSnapshot> store = run.current_snapshot(*home);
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

base::Result<std::vector<std::string>> installed_package_names(StoreRun& run) {
  return installed_package_names_for_platform(run, platform::current_platform());
}

}  // namespace tolvane::package
