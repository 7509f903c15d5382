#include "package/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "base/fs.h"
#include "base/interrupt.h"

namespace tolvane::package {

base::Result<FolderLock> lock_folder(const std::filesystem::path& dir) {
  for (;;) {
    if (auto made = base::create_dir_all(dir); !made) return base::fail(made.error());
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return base::fail(base::Error::io(errno));
    int rc = 0;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
      if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
    }
    if (rc != 0) return base::fail(base::Error::io(errno));
    struct stat held{};
    struct stat now{};
    if (::fstat(fd.get(), &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return FolderLock(std::move(fd));
    }
  }
}

std::vector<std::size_t> package_lock_order(std::span<const std::string> folder_names) {
  std::vector<std::size_t> order(folder_names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return folder_names[a] < folder_names[b]; });
  return order;
}

base::Result<FolderLock> lock_store(const std::filesystem::path& installed_dir) { return lock_folder(installed_dir); }

}  // namespace tolvane::package
