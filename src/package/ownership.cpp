#include "package/ownership.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/store_paths.h"

namespace tolvane::package {

namespace fs = std::filesystem;

// A list's entries; a list that is missing owns nothing, and one that
// cannot be read owns nothing either (with a warning in the log).
std::vector<FileListEntry> read_installed_list_if_present(const fs::path& list) {
  struct stat st{};
  if (::stat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto entries = read_file_list_lexical(list);
  if (!entries) {
    TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not read the installed list {}: {}", base::display_path(list),
                entries.error().message());
    return {};
  }
  return std::move(*entries);
}

OwnershipIndex OwnershipIndex::read(const fs::path& installed_dir) {
  // Hidden names are staged files and leftovers, never package folders.
  std::vector<std::string> names;
  (void)base::for_each_dir_entry(installed_dir, [&](std::string_view name) {
    if (!name.starts_with('.')) names.emplace_back(name);
    return true;
  });
  std::sort(names.begin(), names.end());
  OwnershipIndex index;
  for (const auto& name : names) index.add_folder(installed_dir, name);
  return index;
}

void OwnershipIndex::add_folder(const fs::path& installed_dir, const std::string& name) {
  const PackageFolder folder{installed_dir / name};
  struct stat st{};
  if (::lstat(folder.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string>& listed = listed_[name];
  // A pending or removal list claims what it names as the list does: a
  // first install cut off before its list has put those files in place,
  // and only an install or removal of that package may take them.
  for (const auto& list : {folder.list(), folder.pending_list(), folder.removal_list()}) {
    for (const auto& entry : read_installed_list_if_present(list)) {
      const std::string& text = entry.filepath.native();
      std::vector<std::string>& owners = owners_[text];
      if (std::find(owners.begin(), owners.end(), name) == owners.end()) owners.push_back(name);
      listed.push_back(text);
    }
  }
}

void OwnershipIndex::reread_folder(const fs::path& installed_dir, const std::string& name) {
  if (auto found = listed_.find(name); found != listed_.end()) {
    for (const auto& text : found->second) {
      auto owners = owners_.find(text);
      if (owners == owners_.end()) continue;  // named by two of its lists
      std::erase(owners->second, name);
      if (owners->second.empty()) owners_.erase(owners);
    }
    listed_.erase(found);
  }
  add_folder(installed_dir, name);
}

std::optional<std::string> OwnershipIndex::owner_under(const fs::path& folder, std::string_view own_folder,
                                                       const std::unordered_set<std::string_view>& left_out) const {
  for (const auto& [path, owners] : owners_) {
    // Strictly below: the folder itself is no path below it.
    if (path == folder.native() || !base::is_within(fs::path(path), folder)) continue;
    for (const auto& owner : owners) {
      if (owner != own_folder && !left_out.contains(owner)) return owner;
    }
  }
  return std::nullopt;
}

std::span<const std::string> OwnershipIndex::listed_by(const fs::path& path) const {
  const auto found = owners_.find(path.native());
  if (found == owners_.end()) return {};
  return found->second;
}

std::optional<std::string> Ownership::owner_of(const fs::path& path, std::string_view own_folder) const {
  if (auto planned = planned_paths_.find(path.native());
      planned != planned_paths_.end() && planned->second != own_folder) {
    return std::string(planned->second);
  }
  for (const auto& owner : index_.listed_by(path)) {
    if (owner != own_folder && !planned_folders_.contains(owner)) return owner;
  }
  return std::nullopt;
}

std::optional<std::string> Ownership::owner_under(const fs::path& folder, std::string_view own_folder) const {
  return index_.owner_under(folder, own_folder, planned_folders_);
}

void Ownership::plan(const std::string& folder, const std::vector<FileListEntry>& entries) {
  std::erase_if(planned_paths_, [&](const auto& planned) { return planned.second == folder; });
  for (const auto& entry : entries) planned_paths_.emplace(entry.filepath.native(), folder);
  planned_folders_.insert(folder);
}

base::Status conflict_at(const fs::path& destination, const home::Layout& home, const Ownership& owners,
                         std::string_view own_folder) {
  using namespace package_impl_error;
  if (auto owner = owners.owner_of(destination, own_folder)) {
    return base::fail(file_of_another_package(base::display_path(destination), package_of_folder(*owner)));
  }
  for (fs::path parent = destination.parent_path(); parent != home.root() && base::is_within(parent, home.root());
       parent = parent.parent_path()) {
    if (auto owner = owners.owner_of(parent, own_folder)) {
      return base::fail(file_of_another_package(base::display_path(parent), package_of_folder(*owner)));
    }
  }
  if (struct stat st{}; ::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto owner = owners.owner_under(destination, own_folder)) {
      return base::fail(folder_of_another_package(base::display_path(destination), package_of_folder(*owner)));
    }
  }
  return {};
}

bool core_path(const fs::path& destination, const home::Layout& home) {
  return destination == home.core_executable() || base::is_within(destination, home.core_modules()) ||
         base::is_within(destination, home.core_share());
}

}  // namespace tolvane::package
