/*
 * Builds the names and paths of package folders from a name and a platform, and gets the name back
 * by cutting the platform's suffix; a failure to find the installed folder is passed on.
 */
#include "package/store_paths.h"

#include "home/home.h"

namespace tolvane::package {

namespace fs = std::filesystem;

std::string package_folder_name(std::string_view name, const platform::Platform& platform) {
  return std::string(name) + "-" + platform::fmt_platform(platform);
}

base::Result<fs::path> installed_package_dir(std::string_view name, const platform::Platform& platform) {
  auto installed = home::installed_dir();
  if (!installed) return base::fail(installed.error());
  return *installed / package_folder_name(name, platform);
}

base::Result<fs::path> installed_file_list_path(std::string_view name, const platform::Platform& platform) {
  auto dir = installed_package_dir(name, platform);
  if (!dir) return base::fail(dir.error());
  return PackageFolder{std::move(*dir)}.list();
}

std::string package_of_folder(std::string_view folder_name) {
  // Appended, not "-" + text: g++ 12 at -O3 warns falsely (-Wrestrict).
  std::string suffix = "-";
  suffix.append(platform::fmt_platform(platform::current_platform()));
  // The strict size test keeps the name from becoming empty. With a platform text of "P", the
  // suffix has 2 characters: "foo-P" gives "foo", while "-P" comes back whole.
  if (folder_name.size() > suffix.size() && folder_name.ends_with(suffix)) {
    return std::string(folder_name.substr(0, folder_name.size() - suffix.size()));
  }
  return std::string(folder_name);
}

}  // namespace tolvane::package
