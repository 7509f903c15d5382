#include "package/removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "home/home.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/store_lock.h"
#include "package/store_paths.h"
#include "package/store_transaction.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return base::display_path(p); }

base::Result<base::TempDir> trash_folder(const fs::path& home) {
  const fs::path tmp = home::Layout(home).tmp();
  if (auto made = base::create_dir_all(tmp); !made) return base::fail(made.error());
  return base::TempDir::create_in(tmp);
}

// Whether another package owns the file, logged as the reason to keep it.
bool kept_for_owner(const Ownership& owners, const fs::path& path, std::string_view own_folder,
                    std::string_view log_target) {
  auto owner = owners.owner_of(path, own_folder);
  if (!owner) return false;
  TV_LOG_DEBUG(log_target, "Keeping {}: the installed package {} lists it", shown(path), package_of_folder(*owner));
  return true;
}

enum class Removal { Removed, Skipped, NotFound };

// Removes one listed file, renamed into `trash` first.
base::Result<Removal> remove_listed_file(const fs::path& listed, const fs::path& canonical_home, const fs::path& trash) {
  auto resolved = base::real_parent(listed);
  if (!resolved) {
    if (resolved.error().os_errno() == ENOENT || resolved.error().os_errno() == ENOTDIR) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(listed));
      return Removal::NotFound;
    }
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Not removing {}: {}", shown(listed), resolved.error().message());
    return Removal::Skipped;
  }
  if (!base::is_within(*resolved, canonical_home) || *resolved == canonical_home) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Not removing {}: it is outside the home directory {}", shown(listed),
                shown(canonical_home));
    return Removal::Skipped;
  }
  struct stat st{};
  if (::lstat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(listed));
      return Removal::NotFound;
    }
    return base::fail(base::Error::io(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Not removing {}: it is a folder", shown(listed));
    return Removal::Skipped;
  }
  const fs::path moved = trash / resolved->filename();
  TV_LOG_TRACE(REMOVE_LOG_TARGET, "Moving {} to {}", shown(*resolved), shown(moved));
  fs::path doomed = moved;
  if (::rename(resolved->c_str(), moved.c_str()) != 0) {
    if (errno == ENOENT) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(listed));
      return Removal::NotFound;
    }
    if (errno != EXDEV) return base::fail(base::Error::io(errno));
    doomed = *resolved;  // another file system: removed where it is
  }
  TV_LOG_TRACE(REMOVE_LOG_TARGET, "Attempting to remove {}", shown(doomed));
  if (::unlink(doomed.c_str()) != 0) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, got error: `{}`, continuing", shown(doomed),
                base::Error::io(errno).message());
  }
  return Removal::Removed;
}

// A package's files as its lists read once its folder is locked: the list
// (missing: not installed, any more) and what its pending list names.
base::Result<std::vector<FileListEntry>> entries_to_remove(const PackageFolder& folder) {
  using namespace installed_package_error;
  // The list as it is now that no other run changes the package: the one
  // read before may have been replaced meanwhile.
  if (struct stat st{}; ::stat(folder.list().c_str(), &st) != 0) {
    ::rmdir(folder.dir.c_str());  // only when empty
    return base::fail(package_not_installed());
  }
  auto listed = read_file_list_lexical(folder.list());
  if (!listed) return base::fail(file_list(listed.error()));
  std::vector<FileListEntry> entries = std::move(*listed);
  // What an unfinished change may have put in place goes too.
  for (auto& e : read_installed_list_if_present(folder.pending_list())) entries.push_back(std::move(e));
  // The payload first and the manifest after it (the list goes last): until
  // the list goes, a rerun finds the package and finishes the removal.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const FileListEntry& e) { return e.filepath != folder.manifest(); });
  return entries;
}

// The package folder once its lists are gone, unless something is left in
// it.
base::Status remove_folder_if_empty(const fs::path& dir) {
  using namespace installed_package_error;
  bool empty = true;
  if (auto read = base::for_each_dir_entry(dir, [&](std::string_view) { return empty = false; }); !read && empty) {
    return base::fail(io(read.error()));
  }
  if (!empty) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Directory {} not empty, not removing", shown(dir));
    return {};
  }
  if (::rmdir(dir.c_str()) != 0) return base::fail(io(base::Error::io(errno)));
  return {};
}

}  // namespace

bool StaleFileRemoval::remove(const Ownership& owners, const std::string& own_folder,
                              const std::set<fs::path>& old_paths, const std::vector<FileListEntry>& new_entries) {
  std::set<fs::path> new_paths;
  for (const auto& e : new_entries) new_paths.insert(e.filepath);
  for (const auto& p : old_paths) {
    if (new_paths.contains(p) || kept_for_owner(owners, p, own_folder, INSTALL_LOG_TARGET)) continue;
    if (!trash_ && !trash_failed_) {
      auto made = trash_folder(home_);
      if (made) {
        trash_.emplace(std::move(*made));
      } else {
        trash_failed_ = true;
        TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not remove the files the previous installation left: {}",
                    made.error().message());
      }
    }
    if (!trash_) return false;
    if (auto removed = remove_listed_file(p, home_, trash_->path()); !removed) {
      TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not remove {}: {}", shown(p), removed.error().message());
    }
  }
  return true;
}

base::Status remove_installed_package(InstalledPackage package) {
  using namespace installed_package_error;
  auto given_home = home::home_dir();
  if (!given_home) return base::fail(io(given_home.error()));
  auto trash = trash_folder(*given_home);
  if (!trash) return base::fail(io(trash.error()));
  auto home = base::real_path(*given_home);
  if (!home) return base::fail(io(home.error()));
  auto listed_dir = installed_package_dir(package.name, package.platform);
  if (!listed_dir) return base::fail(io(listed_dir.error()));
  auto dir = base::real_path(*listed_dir);
  if (!dir) return base::fail(package_not_installed());
  const PackageFolder folder{*dir};
  const std::string own_folder = dir->filename().native();

  // An install of the package running now finishes first: removing the
  // files of the list read before would leave its new files without one.
  auto lock = lock_folder(folder.dir);
  if (!lock) return base::fail(io(lock.error()));
  auto entries = entries_to_remove(folder);
  if (!entries) return base::fail(entries.error());

  auto change = StoreTransaction::open(*home);
  if (!change) return base::fail(io(change.error()));
  if (auto begun = change->begin(); !begun) return base::fail(io(begun.error()));

  const Ownership owners(change->index());
  std::set<fs::path> done;
  for (const auto& entry : *entries) {
    if (!done.insert(entry.filepath).second) continue;
    if (kept_for_owner(owners, entry.filepath, own_folder, REMOVE_LOG_TARGET)) continue;
    auto removed = remove_listed_file(entry.filepath, *home, trash->path());
    if (!removed) return base::fail(io(removed.error()));
  }

  if (::unlink(folder.list().c_str()) != 0) return base::fail(io(base::Error::io(errno)));
  ::unlink(folder.pending_list().c_str());
  change->finish(own_folder);
  return remove_folder_if_empty(folder.dir);
}

}  // namespace tolvane::package
