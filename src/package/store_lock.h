#pragma once

// The store's locks. Each is an exclusive flock on a folder itself (no lock
// file of its own):
//   a package folder's lock: one change of that package at a time (two
//     installs at once would each rename their own files in and leave a
//     list that matches neither);
//   the store's lock, on <home>/installed: one change of the whole store at
//     a time, so that who owns what stays as read until the change is done.
// The lock order, for every run that takes more than one: package folders
// first, several of them in the order of their folders' names, then the
// store's lock. Two runs then never wait for each other.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "package/notices.h"

namespace tolvane::package {

// A lock held while the object lives.
class FolderLock {
 public:
  explicit FolderLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

// Locks the folder, made when missing; waits for another holder, and after
// about a second says so through `notices` ("Waiting for <what>, held by
// process N"). Taken again when the folder was removed and made anew while
// this process waited. A termination request ends the wait with
// "Interrupted".
base::Result<FolderLock> lock_folder(const std::filesystem::path& dir, std::string_view what,
                                     const StoreNotices& notices);

// The lock of the package folder `dir` ("the lock of the package <name>").
base::Result<FolderLock> lock_package_folder(const std::filesystem::path& dir, const StoreNotices& notices);

// Positions of package folders, by name, in the order their locks are
// taken.
std::vector<std::size_t> package_lock_order(std::span<const std::string> folder_names);

// The store's lock (after any package folder's lock).
base::Result<FolderLock> lock_store(const std::filesystem::path& installed_dir, const StoreNotices& notices);

// The store's lock when it is free now, taken without waiting (so in no
// lock order) and without making the folder; none when another run holds
// it or the folder cannot be opened. A store whose folder is not there has
// nothing to lock: a lock holding nothing.
std::optional<FolderLock> try_lock_store(const std::filesystem::path& installed_dir);

}  // namespace tolvane::package
