/*
 * Takes exclusive locks on folders through open descriptors and hands each descriptor to a
 * FolderLock, which keeps it open. The blocking locks of a package and of the store share one loop
 * that opens, locks and then checks the folder, and differ only in the text shown while waiting.
 * The attempt without waiting makes a single pass and leaves out that check.
 */
#include "package/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <numeric>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/lock.h"
#include "package/store_paths.h"

namespace tolvane::package {

base::Result<FolderLock> lock_folder(const std::filesystem::path& dir, std::string_view what,
                                     const StoreNotices& notices) {
  bool told = false;
  for (;;) {
    // Made only when it cannot be opened as it stands (mostly, it is there).
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
      if (auto made = base::create_dir_all(dir); !made) return base::fail(made.error());
      fd = base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return base::fail(base::with_path(base::Error::io(errno), dir));
    }
    // Once told, a second wait (the folder made anew) is not told again.
    auto taken = base::lock_exclusive(fd.get(), std::chrono::seconds(told ? 0 : 1), [&](pid_t holder) {
      if (told) return;
      told = true;
      notices.waiting(base::waiting_for_lock(what, holder));
    });
    if (!taken) return base::fail(taken.error());
    struct stat held{};
    struct stat now{};
    // The lock belongs to the opened folder, not to its path. If the folder was removed during the
    // wait, this descriptor locks an orphan while a later run could lock a new folder at the same
    // path. The device and inode then differ, or stat fails, and the loop opens the path again.
    if (::fstat(fd.get(), &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return FolderLock(std::move(fd));
    }
  }
}

std::vector<std::size_t> package_lock_order(std::span<const std::string> folder_names) {
  std::vector<std::size_t> order(folder_names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Names compare byte by byte, so the order is the same in every run: {"b", "a"} gives positions
  // {1, 0}.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return folder_names[a] < folder_names[b]; });
  return order;
}

base::Result<FolderLock> lock_package_folder(const std::filesystem::path& dir, const StoreNotices& notices) {
  return lock_folder(dir, "the lock of the package " + package_of_folder(dir.filename().native()), notices);
}

base::Result<FolderLock> lock_store(const std::filesystem::path& installed_dir, const StoreNotices& notices) {
  return lock_folder(installed_dir, "the package store's lock", notices);
}

std::optional<FolderLock> try_lock_store(const std::filesystem::path& installed_dir) {
  base::UniqueFd fd(::open(installed_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    // An engaged result without a descriptor lets callers tell a missing store from one they could
    // not lock.
    if (errno == ENOENT) return FolderLock(base::UniqueFd());
    return std::nullopt;
  }
  if (!base::try_lock_exclusive(fd.get())) return std::nullopt;
  return FolderLock(std::move(fd));
}

}  // namespace tolvane::package
