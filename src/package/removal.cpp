#include "package/removal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "home/home.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/package_name.h"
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

// Where a package's files are removed: the resolved home, the package's
// folder there, its name and the temporary folder the files go through;
// where the warnings go.
struct RemovalScope {
  fs::path home;
  const PackageFolder& folder;
  std::string_view package;
  fs::path trash;
  const StoreNotices& notices;
};

// Removes one listed file, renamed into the trash first (see the header
// for what is never removed).
base::Result<Removal> remove_listed_file(const fs::path& listed, const RemovalScope& scope) {
  const fs::path path = listed.lexically_normal();
  auto skip = [&](std::string_view why) {
    scope.notices.warning(fmt::format("Not removing {}, a line of the list of {}: {}",
                              shown(path.lexically_relative(scope.folder.dir)), scope.package, why));
    return Removal::Skipped;
  };
  if (!base::is_within(path, scope.home) || path == scope.home || !path.has_filename()) {
    return skip("it is outside the home directory");
  }
  // A listed file of the package root outside `data` keeps its path into
  // the unpacked package, which went with the run that installed it: the
  // file is gone already, and nothing of `tmp` is touched.
  if (base::is_within(path, home::Layout(scope.home).tmp())) {
    TV_LOG_DEBUG(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(path));
    return Removal::NotFound;
  }
  if (home::Layout::keeps_for_itself(path.lexically_relative(scope.home).begin()->native()) &&
      path != scope.folder.manifest()) {
    return skip("the home directory keeps this path for itself");
  }
  // Install refuses the core's files to every other package, with or
  // without a list of the core: a list that names them anyway (edited by
  // hand) takes nothing of the core with it.
  if (scope.package != CORE_PACKAGE && core_path(path, home::Layout(scope.home))) {
    return skip("it is a file of the core");
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(path));
      return Removal::NotFound;
    }
    return base::fail(base::with_path(base::Error::io(errno), path));
  }
  if (S_ISDIR(st.st_mode)) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Not removing {}: it is a folder", shown(path));
    return Removal::Skipped;
  }
  const fs::path moved = scope.trash / path.filename();
  TV_LOG_TRACE(REMOVE_LOG_TARGET, "Moving {} to {}", shown(path), shown(moved));
  fs::path doomed = moved;
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    if (errno == ENOENT) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(path));
      return Removal::NotFound;
    }
    if (errno != EXDEV) return base::fail(base::with_path(base::Error::io(errno), path));
    doomed = path;  // another file system: removed where it is
  }
  TV_LOG_TRACE(REMOVE_LOG_TARGET, "Attempting to remove {}", shown(doomed));
  if (::unlink(doomed.c_str()) != 0) {
    // In place, the file is still there; in the trash it goes with it.
    if (doomed == path) return base::fail(base::with_path(base::Error::io(errno), path));
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, got error: `{}`, continuing", shown(doomed),
                base::Error::io(errno).message());
  }
  return Removal::Removed;
}

// Makes the renames in the folder durable.
void sync_folder(const fs::path& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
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

std::optional<std::vector<FileListEntry>> StaleFileRemoval::remove(const Ownership& owners,
                                                                   const PackageFolder& folder,
                                                                   std::string_view package,
                                                                   FileListParts old_lists) {
  const std::string own_folder = folder.dir.filename().native();
  // Old paths already dealt with: the lists name many twice.
  std::unordered_set<std::string_view> seen;
  std::vector<FileListEntry> left;
  for (const auto& list : old_lists) {
    for (const auto& old : list) {
      const std::string& text = old.filepath.native();
      if (owners.planned_by(text, own_folder) || !seen.insert(text).second) continue;
      const fs::path p = old.filepath;
      if (kept_for_owner(owners, p, own_folder, INSTALL_LOG_TARGET)) continue;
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
      if (!trash_) return std::nullopt;
      const RemovalScope scope{home_, folder, package, trash_->path(), notices_};
      if (auto removed = remove_listed_file(p, scope); !removed) {
        notices_.warning(fmt::format("Could not remove {}, which the previous installation of {} left: {}; it stays "
                                  "listed, and the next change of the package tries again",
                                  shown(p), package, removed.error().message()));
        left.push_back(old);
      }
    }
  }
  return left;
}

base::Status remove_package(StoreRun& run, std::string_view name, const platform::Platform& platform) {
  using namespace installed_package_error;
  auto home = run.resolved_home();
  if (!home) return base::fail(io(home.error()));
  auto listed_dir = installed_package_dir(name, platform);
  if (!listed_dir) return base::fail(io(listed_dir.error()));
  auto dir = base::real_path(*listed_dir);
  if (!dir) return base::fail(package_not_installed());
  const PackageFolder folder{*dir};
  const std::string own_folder = dir->filename().native();
  const std::string package = package_of_folder(own_folder);
  // The folder as the lists name paths (as the commit wrote them): through
  // the store's folder of the resolved home, a link where the user made one.
  const PackageFolder as_listed{home::Layout(*home).installed() / own_folder};

  // An install of the package running now finishes first: removing the
  // files of the lists read before would leave its new files without one.
  auto lock = lock_package_folder(folder.dir, run.notices());
  if (!lock) return base::fail(io(lock.error()));
  // The lists as they are now that no other run changes the package.
  {
    const std::shared_ptr<StoreSnapshot> store = run.current_snapshot(*home);
    if (store->listing_error()) return base::fail(io(*store->listing_error()));
    const FolderRecord* record = store->folder(own_folder);
    if (!record || (!record->list.present() && !record->pending.present() && !record->removal.present())) {
      ::rmdir(folder.dir.c_str());  // only when empty
      return base::fail(package_not_installed());
    }
    // A list that cannot be read is not taken for an empty one.
    if (record->list.present() && record->list.error) return base::fail(file_list(*record->list.error));
  }
  auto trash = trash_folder(*home);
  if (!trash) return base::fail(io(trash.error()));

  auto change = StoreTransaction::open(run, *home);
  if (!change) return base::fail(io(change.error()));
  if (auto begun = change->begin(); !begun) return base::fail(io(begun.error()));
  static const FolderRecord NONE;
  const FolderRecord* record = change->snapshot().folder(own_folder);
  if (!record) record = &NONE;

  // The mark, before the first file goes.
  if (record->list.present()) {
    if (::rename(folder.list().c_str(), folder.removal_list().c_str()) != 0) {
      return base::fail(io(base::with_path(base::Error::io(errno), folder.list())));
    }
    sync_folder(folder.dir);
  }
  // The list now under the removal name, and what an unfinished change may
  // have put in place.
  std::vector<const FileListEntry*> entries;
  for (const ListRead* list : {record->list.present() ? &record->list : &record->removal, &record->pending}) {
    for (const auto& entry : list->entries) entries.push_back(&entry);
  }
  // The commands first, so that none is left to run without its files;
  // the manifest last.
  const home::Layout layout(*home);
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const FileListEntry* e) { return base::is_within(e->filepath, layout.bin()); });
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const FileListEntry* e) { return e->filepath != as_listed.manifest(); });

  const Ownership owners(change->index());
  const RemovalScope scope{*home, as_listed, package, trash->path(), run.notices()};
  std::unordered_set<std::string_view> done;
  for (const FileListEntry* entry : entries) {
    if (!done.insert(entry->filepath.native()).second) continue;
    if (kept_for_owner(owners, entry->filepath, own_folder, REMOVE_LOG_TARGET)) continue;
    auto removed = remove_listed_file(entry->filepath, scope);
    if (!removed) return base::fail(io(removed.error()));
  }

  for (const auto& list : {folder.pending_list(), folder.removal_list()}) {
    if (::unlink(list.c_str()) != 0 && errno != ENOENT) return base::fail(io(base::with_path(base::Error::io(errno), list)));
  }
  auto removed = remove_folder_if_empty(folder.dir);
  change->finish(own_folder);
  return removed;
}

base::Status remove_installed_package(StoreRun& run, InstalledPackage package) {
  return remove_package(run, package.name, package.platform);
}

}  // namespace tolvane::package
