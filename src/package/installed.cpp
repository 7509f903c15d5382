#include "package/installed.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/internal.h"
#include "base/interrupt.h"
#include "base/tempdir.h"
#include "base/utf8.h"
#include "home/home.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/ownership.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return base::display_path(p); }

// Same file: both open for reading, same device and inode.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{};
  struct stat sb{};
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  const bool ok_a = ::fstat(fa, &sa) == 0;
  ::close(fa);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) return false;
  const bool ok_b = ::fstat(fb, &sb) == 0;
  ::close(fb);
  return ok_a && ok_b && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The path with its parent folders resolved and its final component kept,
// so a symbolic link is itself the target, never what it points to.
base::Result<fs::path> resolve_parent(const fs::path& p) {
  if (!p.has_filename() || p.filename() == "." || p.filename() == "..") {
    return base::fail(base::Error::io(EINVAL, "path has no file name"));
  }
  auto parent = base::real_path(p.has_parent_path() ? p.parent_path() : fs::path("."));
  if (!parent) return base::fail(parent.error());
  return *parent / p.filename();
}

// Removes a file of an old installation that the new one no longer names,
// or of a package being removed. Never anything outside the home
// directory, never a folder. `trash` is a temporary folder on the home's
// file system; a file on another file system is removed in place.
enum class Removal { Removed, Skipped, NotFound };

base::Result<Removal> remove_listed_file(const fs::path& listed, const fs::path& canonical_home, const fs::path& trash) {
  auto resolved = resolve_parent(listed);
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

base::Result<base::TempDir> trash_folder(const fs::path& home) {
  const fs::path tmp = home / "tmp";
  if (auto made = base::create_dir_all(tmp); !made) return base::fail(made.error());
  return base::TempDir::create_in(tmp);
}

// An exclusive lock on a folder (flock on the folder itself: no lock file
// of its own), held while the object lives. Taken again when the folder
// was removed and made anew while this process waited.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

base::Result<FolderLock> lock_folder(const fs::path& dir) {
  for (;;) {
    if (auto made = base::create_dir_all(dir); !made) return base::fail(made.error());
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::Error::io(errno));
    FolderLock lock(fd);
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
    }
    if (rc != 0) return base::fail(base::Error::io(errno));
    struct stat held{};
    struct stat now{};
    if (::fstat(fd, &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return lock;
    }
  }
}

// A file of the new installation, staged next to its destination.
struct Placement {
  fs::path source;
  fs::path destination;
};

}  // namespace

base::Result<fs::path> installed_package_dir(std::string_view name, const platform::Platform& platform) {
  auto installed = home::installed_dir();
  if (!installed) return base::fail(installed.error());
  return *installed / (std::string(name) + "-" + platform::fmt_platform(platform));
}

base::Result<fs::path> installed_file_list_path(std::string_view name, const platform::Platform& platform) {
  auto dir = installed_package_dir(name, platform);
  if (!dir) return base::fail(dir.error());
  return *dir / "files";
}

base::Result<InstalledPackage> open_installed_package(std::string_view name, const platform::Platform& platform) {
  auto list = installed_file_list_path(name, platform);
  if (!list) return base::fail(installed_package_error::io(list.error()));
  struct stat st{};
  if (::stat(list->c_str(), &st) != 0) return base::fail(installed_package_error::package_not_installed());
  auto files = read_file_list_keeping_links(*list);
  if (!files) return base::fail(installed_package_error::file_list(files.error()));
  return InstalledPackage{std::move(*files), std::string(name), platform};
}

base::Result<Manifest> read_installed_manifest(const InstalledPackage& package) {
  auto dir = installed_package_dir(package.name, package.platform);
  if (!dir) return base::fail(installed_package_error::io(dir.error()));
  auto manifest = read_manifest_file(*dir / "manifest.json");
  if (!manifest) return base::fail(installed_package_error::manifest(manifest.error()));
  return std::move(*manifest);
}

namespace {

bool in_bin(const fs::path& destination, const fs::path& home) {
  return base::is_within(destination, home / "bin");
}

// Puts the unfinished-commit list in place before the first file of the
// commit is staged, so that whatever a kill leaves, a later run sees which
// paths the package may own (and where it staged files) and that the
// package needs installing again. It reaches the disk with the staged
// files, before any of them is renamed; cut off before that, it may be
// empty, which still marks the package.
base::Status write_unfinished_commit(const fs::path& marker, const std::vector<FileListEntry>& entries) {
  auto bytes = format_file_list(entries, marker);
  if (!bytes) return base::fail(bytes.error());
  auto staged = base::StagedFile::create_default(marker);
  if (!staged) return base::fail(staged.error());
  if (auto written = staged->write(*bytes); !written) return written;
  return staged->commit();
}

}  // namespace

base::Status install_unpacked_package(UnpackedPackage& unpacked) {
  using namespace package_impl_error;
  auto platform = platform::parse_platform(unpacked.manifest.platform);
  if (!platform) return base::fail(parse_platform_in_manifest(platform.error()));
  std::vector<FileListEntry> entries = unpacked.files;

  auto listed_dir = installed_package_dir(unpacked.manifest.name, *platform);
  if (!listed_dir) return base::fail(io(listed_dir.error()));
  const std::string own_folder = listed_dir->filename().native();

  // The entry of the package's own manifest (the same file, not the same
  // name), checked before anything is created.
  const fs::path unpacked_manifest = package_root_dir(unpacked) / "manifest.json";
  std::optional<std::size_t> manifest_index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (same_file(entries[i].filepath, unpacked_manifest)) {
      manifest_index = i;
      break;
    }
  }
  if (!manifest_index) return base::fail(manifest_not_in_file_list());

  // Paths are compared as text with those of the installed lists: work on
  // the resolved home (and package folder).
  auto given_home = home::home_dir();
  if (!given_home) return base::fail(io(given_home.error()));
  if (auto made = base::create_dir_all(*given_home); !made) return base::fail(io(made.error()));
  auto home = base::real_path(*given_home);
  if (!home) return base::fail(io(home.error()));
  auto data_dir = base::real_path(package_data_dir(unpacked));
  if (!data_dir) return base::fail(io(data_dir.error()));

  bool created_dir = false;
  if (struct stat st{}; ::stat(listed_dir->c_str(), &st) != 0) created_dir = true;
  if (auto made = base::create_dir_all(*listed_dir); !made) return base::fail(io(made.error()));
  auto package_dir = base::real_path(*listed_dir);
  if (!package_dir) return base::fail(io(package_dir.error()));
  // Another run that changes this package waits here until this one is
  // done: two at once would each rename their own files in and leave a
  // list that matches neither.
  auto lock = lock_folder(*package_dir);
  if (!lock) {
    if (created_dir) ::rmdir(package_dir->c_str());
    return base::fail(io(lock.error()));
  }
  const fs::path installed_manifest = *package_dir / "manifest.json";
  const fs::path list_path = *package_dir / "files";
  const fs::path marker_path = *package_dir / UNFINISHED_COMMIT_FILE;
  const bool marker_was_there = ::access(marker_path.c_str(), F_OK) == 0;

  // Staged files of this install; those not committed go with it, and so
  // do a fresh unfinished-commit list and folder while nothing was renamed.
  std::vector<base::StagedFile> staged;
  std::optional<base::StagedFile> list_file;
  bool marker_written = false;
  auto cleanup = [&] {
    staged.clear();
    list_file.reset();
    if (marker_written && !marker_was_there) ::unlink(marker_path.c_str());
    if (created_dir) ::rmdir(package_dir->c_str());  // only when empty
  };

  // Changes of different packages go one at a time (the store's lock), so
  // who owns what stays as read here until this commit is done.
  auto store_lock = lock_folder(*home / "installed");
  if (!store_lock) {
    cleanup();
    return base::fail(io(store_lock.error()));
  }
  auto ownership = StoreChange::open(*home / "installed");
  const OwnershipIndex& index = ownership.index();
  sweep_abandoned_once(*home, index);

  // What a previous installation of this package named (and a commit of it
  // that a kill left unfinished), so that its files are not reported as
  // foreign and those it alone named go afterwards.
  std::vector<FileListEntry> old_entries = read_installed_list_if_present(list_path);
  for (auto& e : read_installed_list_if_present(marker_path)) old_entries.push_back(std::move(e));
  std::set<fs::path> old_paths;
  for (const auto& e : old_entries) old_paths.insert(e.filepath);

  // Everything outside `bin` first, then `bin`: a command appears only once
  // the files it needs are there. The manifest goes last, right before the
  // list, so the version shown is never newer than the files.
  std::vector<Placement> payload;
  std::vector<Placement> commands;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == *manifest_index) continue;
    auto& entry = entries[i];
    // Files outside the payload folder stay where they are and are listed
    // as they stand.
    if (!base::is_within(entry.filepath, *data_dir) || entry.filepath == *data_dir) continue;
    const fs::path destination = (*home / entry.filepath.lexically_relative(*data_dir)).lexically_normal();
    if (auto owner = index.owner_of(destination, own_folder)) {
      cleanup();
      return base::fail(file_of_another_package(shown(destination), package_of_folder(*owner)));
    }
    (in_bin(destination, *home) ? commands : payload).push_back({entry.filepath, destination});
    entry.filepath = destination;
  }
  std::vector<Placement> placements = std::move(payload);
  placements.insert(placements.end(), commands.begin(), commands.end());
  placements.push_back({entries[*manifest_index].filepath, installed_manifest});
  entries[*manifest_index].filepath = installed_manifest;

  if (auto begun = ownership.begin(); !begun) {
    cleanup();
    return base::fail(io(begun.error()));
  }
  {
    std::vector<FileListEntry> marked = old_entries;
    marked.insert(marked.end(), entries.begin(), entries.end());
    if (auto written = write_unfinished_commit(marker_path, marked); !written) {
      cleanup();
      return base::fail(io(written.error()));
    }
    marker_written = true;
  }

  // Stage every file next to its destination first: until the renames
  // below, nothing installed has changed.
  staged.reserve(placements.size());
  for (const auto& place : placements) {
    if (auto go_on = base::check_interrupted(); !go_on) {
      cleanup();
      return base::fail(go_on.error());
    }
    const fs::path parent = place.destination.parent_path();
    if (struct stat st{}; ::stat(parent.c_str(), &st) != 0) {
      if (auto made = base::create_dir_all(parent); !made) {
        cleanup();
        return base::fail(io(made.error()));
      }
    }
    struct stat existing{};
    if (::lstat(place.destination.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) {
        cleanup();
        return base::fail(io(base::Error::io(EISDIR, "Is a directory (os error 21): " + shown(place.destination))));
      }
      if (!old_paths.contains(place.destination) && place.destination != installed_manifest) {
        TV_LOG_WARN(INSTALL_LOG_TARGET, "File {} already exists, overwriting", shown(place.destination));
      }
    }
    const int src = ::open(place.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
      cleanup();
      return base::fail(io(base::Error::io(errno)));
    }
    struct stat st{};
    if (::fstat(src, &st) != 0) {
      const int err = errno;
      ::close(src);
      cleanup();
      return base::fail(io(base::Error::io(err)));
    }
    auto file = base::StagedFile::create(place.destination, st.st_mode & 0777);
    base::Status copied = file ? file->copy_from(src, static_cast<std::uint64_t>(st.st_size))
                               : base::Status(base::fail(file.error()));
    ::close(src);
    if (copied) file->start_writeback();
    if (copied) copied = file->close();
    if (!copied) {
      cleanup();
      return base::fail(io(copied.error()));
    }
    staged.push_back(std::move(*file));
  }

  // The list is staged too before anything is renamed: a full disk or
  // file table fails here, while the home is unchanged, never after the
  // payload is in place without a list that owns it.
  auto bytes = format_file_list(entries, list_path);
  if (!bytes) {
    cleanup();
    return base::fail(file_list(bytes.error()));
  }
  auto created_list = base::StagedFile::create_default(list_path);
  if (created_list) list_file = std::move(*created_list);
  base::Status list_written = list_file ? list_file->write(*bytes) : base::Status(base::fail(created_list.error()));
  if (list_written) list_file->start_writeback();
  if (list_written) list_written = list_file->close();
  if (!list_written) {
    cleanup();
    return base::fail(file_list(file_list_error::io(list_written.error())));
  }

  // Every staged file (and the unfinished-commit list) on the disk before
  // the first rename, so that even a power cut leaves each file old or
  // wholly new. Synced only once all are written, the files share the file
  // system's journal commits instead of one commit each.
  {
    base::Status synced = base::sync_file(marker_path);
    for (auto& file : staged) {
      if (synced) synced = file.sync();
    }
    if (synced) synced = list_file->sync();
    if (!synced) {
      cleanup();
      return base::fail(io(synced.error()));
    }
  }

  // Each rename replaces one file whole (a running program keeps its old
  // copy), the list last: it is what makes the new installation count.
  // From here on a failure leaves the unfinished-commit list, so the next
  // run installs the package again.
  for (auto& file : staged) {
    if (auto done = file.commit(); !done) return base::fail(io(done.error()));
  }
  if (auto done = list_file->commit(); !done) return base::fail(file_list(file_list_error::io(done.error())));
  ownership.finish(own_folder);

  // Files that only the previous installation named, unless another
  // installed package lists them too.
  std::set<fs::path> new_paths;
  for (const auto& e : entries) new_paths.insert(e.filepath);
  std::vector<fs::path> stale;
  for (const auto& p : old_paths) {
    if (!new_paths.contains(p)) stale.push_back(p);
  }
  if (!stale.empty()) {
    auto trash = trash_folder(*home);
    if (!trash) {
      TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not remove the files the previous installation left: {}",
                  trash.error().message());
      return {};
    }
    for (const auto& p : stale) {
      if (auto owner = index.owner_of(p, own_folder)) {
        TV_LOG_DEBUG(INSTALL_LOG_TARGET, "Keeping {}: the installed package {} lists it", shown(p),
                     package_of_folder(*owner));
        continue;
      }
      if (auto removed = remove_listed_file(p, *home, trash->path()); !removed) {
        TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not remove {}: {}", shown(p), removed.error().message());
      }
    }
  }
  ::unlink(marker_path.c_str());
  return {};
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
  const std::string own_folder = dir->filename().native();

  // An install of the package running now finishes first: removing the
  // files of the list read before would leave its new files without one.
  auto lock = lock_folder(*dir);
  if (!lock) return base::fail(io(lock.error()));
  const fs::path list_path = *dir / "files";
  const fs::path marker_path = *dir / UNFINISHED_COMMIT_FILE;
  // The list as it is now that no other run changes the package: the one
  // read before may have been replaced meanwhile.
  if (struct stat st{}; ::stat(list_path.c_str(), &st) != 0) {
    ::rmdir(dir->c_str());  // only when empty
    return base::fail(package_not_installed());
  }
  auto listed = read_file_list_lexical(list_path);
  if (!listed) return base::fail(file_list(listed.error()));
  std::vector<FileListEntry> entries = std::move(*listed);
  // What an unfinished commit may have put in place goes too.
  for (auto& e : read_installed_list_if_present(marker_path)) entries.push_back(std::move(e));

  // One commit or removal at a time in the store: what other packages
  // list stays as read until this removal is done.
  auto store_lock = lock_folder(*home / "installed");
  if (!store_lock) return base::fail(io(store_lock.error()));
  auto ownership = StoreChange::open(*home / "installed");
  const OwnershipIndex& index = ownership.index();
  sweep_abandoned_once(*home, index);
  if (auto begun = ownership.begin(); !begun) return base::fail(io(begun.error()));

  // The payload first, the manifest after it and the list last: until the
  // list goes, a rerun finds the package and finishes the removal.
  const fs::path manifest = *dir / "manifest.json";
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const FileListEntry& e) { return e.filepath != manifest; });
  std::set<fs::path> done;
  for (const auto& entry : entries) {
    if (!done.insert(entry.filepath).second) continue;
    if (auto owner = index.owner_of(entry.filepath, own_folder)) {
      TV_LOG_DEBUG(REMOVE_LOG_TARGET, "Keeping {}: the installed package {} lists it", shown(entry.filepath),
                   package_of_folder(*owner));
      continue;
    }
    auto removed = remove_listed_file(entry.filepath, *home, trash->path());
    if (!removed) return base::fail(io(removed.error()));
  }

  if (::unlink(list_path.c_str()) != 0) return base::fail(io(base::Error::io(errno)));
  ::unlink(marker_path.c_str());
  ownership.finish(own_folder);

  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return base::fail(io(base::Error::io(errno)));
  bool empty = true;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  const int err = errno;
  ::closedir(d);
  if (empty && err != 0) return base::fail(io(base::Error::io(err)));
  if (!empty) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Directory {} not empty, not removing", shown(*dir));
    return {};
  }
  if (::rmdir(dir->c_str()) != 0) return base::fail(io(base::Error::io(errno)));
  return {};
}

bool installation_unfinished(const InstalledPackage& package) {
  auto dir = installed_package_dir(package.name, package.platform);
  return dir && ::access((*dir / UNFINISHED_COMMIT_FILE).c_str(), F_OK) == 0;
}

base::Result<std::vector<std::string>> installed_package_names_for_platform(const platform::Platform& platform) {
  // Anchored at both ends, the platform text taken literally: only
  // "<name>-<platform>" itself matches, never a leftover with a suffix.
  const RE2 pattern("(.*)-" + RE2::QuoteMeta(platform::fmt_platform(platform)));
  if (!pattern.ok()) {
    base::internal_error("Unable to compile regex pattern for package location (should have been well-defined)");
  }
  auto installed = home::installed_dir();
  if (!installed) return base::fail(installed.error());
  std::vector<std::string> names;
  DIR* d = ::opendir(installed->c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return base::fail(base::Error::io(errno));
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    std::string name;
    if (entry != "." && entry != ".." && base::is_valid_utf8(entry) && RE2::FullMatch(entry, pattern, &name)) {
      // Only a folder holding a list is an installed package; a folder
      // that a failed or interrupted install left behind is not.
      struct stat st{};
      if (::stat((*installed / entry / "files").c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::fail(base::Error::io(err));
  return names;
}

base::Result<std::vector<std::string>> installed_package_names() {
  return installed_package_names_for_platform(platform::current_platform());
}

std::optional<std::string> command_name_from_package(std::string_view package_name) {
  if (package_name == "tolvane") return std::string("core");
  constexpr std::string_view prefix = "tolvane-";
  if (package_name.starts_with(prefix)) return std::string(package_name.substr(prefix.size()));
  return std::nullopt;
}

}  // namespace tolvane::package
