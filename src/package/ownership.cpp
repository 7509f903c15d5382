/*
 * Answers which package folder claims a path, so that an install can refuse to take another
 * package's files. OwnershipIndex maps claimed paths to the store's folder records; Ownership lays
 * the planned installs over it, a planned folder's new entries standing in for its old ones.
 * `conflict_at` asks about a destination, the folders above it and, for an existing directory,
 * what lies below.
 */
#include "package/ownership.h"

#include <sys/stat.h>

#include <iterator>
#include <utility>

#include "base/fs.h"
#include "package/errors.h"
#include "package/store_paths.h"

namespace tolvane::package {

namespace fs = std::filesystem;

void OwnershipIndex::add(const FolderRecord& folder) {
  // A pending or removal list claims what it names as the list does: a
  // first install cut off before its list has put those files in place,
  // and only an install or removal of that package may take them.
  for (const auto& list : folder.claimed()) {
    // The index keeps the record's address, so the record must stay where it is until it is
    // removed from here.
    for (const auto& entry : list) owners_.emplace(entry.filepath.native(), &folder);
  }
}

// Looks entries up by the lists the record claims now, so call this before they change, or old
// paths stay behind. Other folders' claims to the same path are kept.
void OwnershipIndex::remove(const FolderRecord& folder) {
  for (const auto& list : folder.claimed()) {
    for (const auto& entry : list) {
      auto [it, end] = owners_.equal_range(entry.filepath.native());
      while (it != end) it = it->second == &folder ? owners_.erase(it) : std::next(it);
    }
  }
}

std::optional<std::string> OwnershipIndex::owner(std::string_view path,
                                                 const std::function<bool(std::string_view folder)>& skip) const {
  const FolderRecord* first = nullptr;
  for (auto [it, end] = owners_.equal_range(path); it != end; ++it) {
    const FolderRecord* folder = it->second;
    // The smallest folder name wins, so the answer does not depend on the order of the entries.
    if ((!first || folder->name < first->name) && !skip(folder->name)) first = folder;
  }
  if (!first) return std::nullopt;
  return first->name;
}

bool OwnershipIndex::listed_by(std::string_view path, std::string_view folder) const {
  for (auto [it, end] = owners_.equal_range(path); it != end; ++it) {
    if (it->second->name == folder) return true;
  }
  return false;
}

// Walks all claimed paths instead of looking one up, so the name tests come first to spare path
// comparisons that could not change the answer.
std::optional<std::string> OwnershipIndex::owner_under(const fs::path& folder, std::string_view own_folder,
                                                       const std::unordered_set<std::string_view>& left_out) const {
  const FolderRecord* first = nullptr;
  for (const auto& [path, owner] : owners_) {
    if (owner->name == own_folder || left_out.contains(owner->name) || (first && first->name <= owner->name)) {
      continue;
    }
    // Strictly below: the folder itself is no path below it.
    if (path != folder.native() && base::is_within(fs::path(path), folder)) first = owner;
  }
  if (!first) return std::nullopt;
  return first->name;
}

// Plans are asked first, then the index without the planned folders, whose old lists no longer
// count. If folder `a` lists `x` but its plan drops it, `x` has no owner through `a` and another
// package may take it.
std::optional<std::string> Ownership::owner_of(const fs::path& path, std::string_view own_folder) const {
  if (auto planned = planned_paths_.find(path.native());
      planned != planned_paths_.end() && planned->second != own_folder) {
    return std::string(planned->second);
  }
  return index_.owner(path.native(), [&](std::string_view owner) {
    return owner == own_folder || planned_folders_.contains(owner);
  });
}

std::optional<std::string> Ownership::owner_under(const fs::path& folder, std::string_view own_folder) const {
  return index_.owner_under(folder, own_folder, planned_folders_);
}

void Ownership::plan(const std::string& folder, const std::vector<FileListEntry>& entries) {
  // Planned again (a name given twice): its earlier plan goes.
  if (planned_folders_.contains(folder)) {
    std::erase_if(planned_paths_, [&](const auto& planned) { return planned.second == folder; });
  }
  for (const auto& entry : entries) planned_paths_.emplace(entry.filepath.native(), folder);
  // The set holds views, so the string behind `folder` must outlive this object; planning a folder
  // again keeps the view from the first time.
  planned_folders_.insert(folder);
}

bool Ownership::planned_by(const std::string& path, std::string_view folder) const {
  const auto planned = planned_paths_.find(path);
  return planned != planned_paths_.end() && planned->second == folder;
}

base::Status conflict_at(const fs::path& destination, const home::Layout& home, const Ownership& owners,
                         std::string_view own_folder) {
  using namespace package_impl_error;
  if (auto owner = owners.owner_of(destination, own_folder)) {
    return base::fail(file_of_another_package(base::display_path(destination), package_of_folder(*owner)));
  }
  // A path another package claims as its file cannot also serve as a folder. For `/h/lib/a/b` with
  // root `/h`, this checks `/h/lib/a` and `/h/lib`, then stops at the root.
  for (fs::path parent = destination.parent_path(); parent != home.root() && base::is_within(parent, home.root());
       parent = parent.parent_path()) {
    if (auto owner = owners.owner_of(parent, own_folder)) {
      return base::fail(file_of_another_package(base::display_path(parent), package_of_folder(*owner)));
    }
  }
  // lstat does not follow links, so a link to a directory is not searched below, nor is a
  // destination that does not exist.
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
