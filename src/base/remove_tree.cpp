#include "base/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace tolvane::base {

namespace {

// The names in the open folder `fd`.
Result<std::vector<std::string>> folder_names(int fd) {
  auto entries = DirEntries::open_at(fd);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  while (const auto entry = entries->next()) names.emplace_back(entry->name);
  if (auto read = entries->status(); !read) return fail(read.error());
  return names;
}

// Opens the folder `name` in `parent`, opening it up for its owner when
// needed.
UniqueFd open_subfolder(int parent, const char* name) {
  UniqueFd sub(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid() && errno == EACCES) {
    (void)::fchmodat(parent, name, 0700, 0);
    sub = UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st{};
  if (sub.valid() && ::fstat(sub.get(), &st) == 0 && (st.st_mode & 0700) != 0700) {
    (void)::fchmod(sub.get(), (st.st_mode & 07777) | 0700);
  }
  return sub;
}

// Removes everything inside the folder open as `dir`. A descriptor per
// level would leave a tree deeper than the descriptor limit behind, so the
// folder's own is let go while a subfolder is emptied and taken again
// through the subfolder's "..", which must lead back to the same folder.
// (The names are read whole first for the same reason: a listing kept open
// holds a descriptor of its own.)
Status remove_contents(UniqueFd& dir) {
  struct stat self{};
  if (::fstat(dir.get(), &self) != 0) return fail(Error::io(errno));
  auto names = folder_names(dir.get());
  if (!names) return fail(names.error());
  Status status;
  for (const auto& name : *names) {
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      if (status) status = fail(Error::io(errno));
      continue;
    }
    UniqueFd sub = open_subfolder(dir.get(), name.c_str());
    if (!sub.valid()) {
      if (status) status = fail(Error::io(errno));
      continue;
    }
    dir = UniqueFd();
    Status inner = remove_contents(sub);
    UniqueFd up(::openat(sub.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat back{};
    if (!up.valid() || ::fstat(up.get(), &back) != 0) return fail(Error::io(errno));
    // Moved meanwhile: what ".." is now is not ours to remove from.
    if (back.st_dev != self.st_dev || back.st_ino != self.st_ino) return fail(Error::io(ESTALE));
    dir = std::move(up);
    if (!inner && status) status = inner;
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && status) {
      status = fail(Error::io(errno));
    }
  }
  return status;
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return fail(Error::io(errno));
  UniqueFd dir = open_subfolder(AT_FDCWD, path.c_str());
  if (!dir.valid()) return fail(Error::io(errno));
  Status inner = remove_contents(dir);
  dir = UniqueFd();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return inner ? fail(Error::io(errno)) : inner;
  return inner;
}

}  // namespace tolvane::base
