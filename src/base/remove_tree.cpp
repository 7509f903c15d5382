#include "base/remove_tree.h"

#include <dirent.h>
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

struct FolderEntry {
  std::string name;
  // dirent's d_type: DT_UNKNOWN where the file system does not say.
  unsigned char type;
};

// The entries of the folder open as `fd`, read through that descriptor (a
// removal only makes *at calls with it after this, so its position does not
// matter).
Result<std::vector<FolderEntry>> folder_entries(int fd) {
  auto listing = DirEntries::open_at(fd);
  if (!listing) return fail(listing.error());
  std::vector<FolderEntry> entries;
  while (const auto entry = listing->next()) entries.push_back({std::string(entry->name), entry->type});
  if (auto read = listing->status(); !read) return fail(read.error());
  return entries;
}

// Opens the folder `name` in `parent`, opening it up for its owner when
// needed; `st` is what it is then.
UniqueFd open_subfolder(int parent, const char* name, struct stat& st) {
  UniqueFd sub(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid() && errno == EACCES) {
    (void)::fchmodat(parent, name, 0700, 0);
    sub = UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!sub.valid()) return sub;
  if (::fstat(sub.get(), &st) != 0) return UniqueFd();
  if ((st.st_mode & 0700) != 0700) (void)::fchmod(sub.get(), (st.st_mode & 07777) | 0700);
  return sub;
}

// Folders this near the top keep their descriptor while a subfolder is
// emptied: the trees a run removes are mostly this shallow, and a folder
// taken again costs three calls.
constexpr int HELD_LEVELS = 2;

// Removes everything inside the folder open as `dir`, which is `self`, at
// `depth` below the top. A descriptor per level would leave a tree deeper
// than the descriptor limit behind, so below HELD_LEVELS the folder's own is
// let go while a subfolder is emptied and taken again through the
// subfolder's "..", which must lead back to the same folder. (The names are
// read whole first for the same reason: a listing kept open holds a
// descriptor of its own.)
Status remove_contents(UniqueFd& dir, const struct stat& self, int depth) {
  auto entries = folder_entries(dir.get());
  if (!entries) return fail(entries.error());
  Status status;
  for (const auto& entry : *entries) {
    const char* name = entry.name.c_str();
    // A folder is not tried as a file first (one the listing did not tell,
    // or that became one since, is found by the refusal); an empty one,
    // often the last of a tree whose files were moved away, goes at once.
    if (entry.type != DT_DIR) {
      if (::unlinkat(dir.get(), name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        if (status) status = fail(Error::io(errno));
        continue;
      }
    } else if (::unlinkat(dir.get(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
      continue;
    }
    struct stat sub_stat{};
    UniqueFd sub = open_subfolder(dir.get(), name, sub_stat);
    if (!sub.valid()) {
      // Gone, or no longer a folder, since it was listed.
      if (errno == ENOENT) continue;
      if ((errno == ENOTDIR || errno == ELOOP) && (::unlinkat(dir.get(), name, 0) == 0 || errno == ENOENT)) continue;
      if (status) status = fail(Error::io(errno));
      continue;
    }
    Status inner;
    if (depth < HELD_LEVELS) {
      inner = remove_contents(sub, sub_stat, depth + 1);
    } else {
      dir = UniqueFd();
      inner = remove_contents(sub, sub_stat, depth + 1);
      UniqueFd up(::openat(sub.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat back{};
      if (!up.valid() || ::fstat(up.get(), &back) != 0) return fail(Error::io(errno));
      // Moved meanwhile: what ".." is now is not ours to remove from.
      if (back.st_dev != self.st_dev || back.st_ino != self.st_ino) return fail(Error::io(ESTALE));
      dir = std::move(up);
    }
    sub = UniqueFd();
    if (!inner && status) status = inner;
    if (::unlinkat(dir.get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT && status) {
      status = fail(Error::io(errno));
    }
  }
  return status;
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
  struct stat st{};
  UniqueFd dir = open_subfolder(AT_FDCWD, path.c_str(), st);
  if (!dir.valid()) {
    // A file or a link (never followed) goes by itself.
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return fail(Error::io(errno));
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(Error::io(errno));
  }
  Status inner = remove_contents(dir, st, 0);
  dir = UniqueFd();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return inner ? fail(Error::io(errno)) : inner;
  return inner;
}

}  // namespace tolvane::base
