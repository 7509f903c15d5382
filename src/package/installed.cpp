#include "package/installed.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fs.h"
#include "base/internal.h"
#include "base/interrupt.h"
#include "base/lock.h"
#include "base/tempdir.h"
#include "base/utf8.h"
#include "home/home.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/notices.h"
#include "package/ownership.h"
#include "package/sweep.h"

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

// Removes a file of an old installation that the new one no longer names,
// or of a package being removed, where install put it: a listed path that
// lies inside the home as text is removed through the links the user made
// in the home (as install wrote through them); one that leaves the home,
// names the home's own records or is a folder is never touched, and a
// warning names the line. `trash` is a temporary folder on the home's file
// system; a file on another file system is removed in place.
enum class Removal { Removed, Skipped, NotFound };

struct RemovalScope {
  fs::path home;         // resolved
  fs::path package_dir;  // resolved
  std::string package;
  fs::path trash;
};

// A path with the I/O error's text, so the user learns which file failed.
base::Error at_path(int err, const fs::path& p) {
  return base::Error::io(err, base::Error::io(err).message() + ": " + shown(p));
}
base::Error with_path(const base::Error& error, const fs::path& p) {
  if (error.os_errno() == 0) return error;
  return base::Error::io(error.os_errno(), error.message() + ": " + shown(p));
}

base::Result<Removal> remove_listed_file(const fs::path& listed, const RemovalScope& scope) {
  const fs::path normal = listed.lexically_normal();
  auto skip = [&](std::string_view why) {
    store_warning(fmt::format("Not removing {}, a line of the list of {}: {}",
                              shown(normal.lexically_relative(scope.package_dir)), scope.package, why));
    return Removal::Skipped;
  };
  if (!base::is_within(normal, scope.home) || normal == scope.home || !normal.has_filename()) {
    return skip("it is outside the home directory");
  }
  const fs::path relative = normal.lexically_relative(scope.home);
  if (reserved_home_entry(relative.begin()->native()) && normal != scope.package_dir / "manifest.json") {
    return skip("the home directory keeps this path for itself");
  }
  struct stat st{};
  if (::lstat(normal.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(normal));
      return Removal::NotFound;
    }
    return base::fail(at_path(errno, normal));
  }
  if (S_ISDIR(st.st_mode)) {
    TV_LOG_WARN(REMOVE_LOG_TARGET, "Not removing {}: it is a folder", shown(normal));
    return Removal::Skipped;
  }
  const fs::path moved = scope.trash / normal.filename();
  TV_LOG_TRACE(REMOVE_LOG_TARGET, "Moving {} to {}", shown(normal), shown(moved));
  fs::path doomed = moved;
  if (::rename(normal.c_str(), moved.c_str()) != 0) {
    if (errno == ENOENT) {
      TV_LOG_WARN(REMOVE_LOG_TARGET, "Attempted to remove {}, not found, continuing", shown(normal));
      return Removal::NotFound;
    }
    if (errno != EXDEV) return base::fail(at_path(errno, normal));
    doomed = normal;  // another file system: removed where it is
  }
  TV_LOG_TRACE(REMOVE_LOG_TARGET, "Attempting to remove {}", shown(doomed));
  if (::unlink(doomed.c_str()) != 0) {
    if (doomed == normal) return base::fail(at_path(errno, normal));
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

// Another run holding the lock is told to the user after about a second:
// "Waiting for <what>, held by process N".
base::Result<FolderLock> lock_folder(const fs::path& dir, std::string_view what) {
  bool told = false;
  for (;;) {
    if (auto made = base::create_dir_all(dir); !made) return base::fail(made.error());
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::Error::io(errno));
    FolderLock lock(fd);
    auto taken = base::lock_exclusive(fd, std::chrono::seconds(told ? 0 : 1), [&](pid_t holder) {
      if (told) return;
      told = true;
      store_waiting(holder > 0 ? fmt::format("Waiting for {}, held by process {}", what, holder)
                               : fmt::format("Waiting for {}", what));
    });
    if (!taken) return base::fail(taken.error());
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

// The core's own files belong to the package "tolvane" (self-upgrade),
// whether or not an installed list names them: a home laid out by the
// build system's install has the core without any record of it.
constexpr std::string_view CORE_PACKAGE = "tolvane";

bool core_path(const fs::path& destination, const fs::path& home) {
  return destination == home / "bin" / "tolvane" || base::is_within(destination, home / "lib" / "tolvane") ||
         base::is_within(destination, home / "share" / "tolvane-core");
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

// One package of a commit: where it goes, what it puts in place, and what
// of it is staged so far.
struct PackageCommit {
  UnpackedPackage* unpacked = nullptr;
  std::vector<FileListEntry> entries;
  std::size_t manifest_index = 0;
  fs::path listed_dir;
  fs::path data_dir;
  std::string own_folder;

  fs::path package_dir;
  bool created_dir = false;
  std::optional<FolderLock> lock;
  fs::path installed_manifest;
  fs::path list_path;
  fs::path marker_path;
  bool marker_was_there = false;
  bool marker_written = false;

  std::vector<FileListEntry> old_entries;
  std::set<fs::path> old_paths;
  std::vector<Placement> placements;
  std::vector<base::StagedFile> staged;
  std::optional<base::StagedFile> list_file;

  // Takes back what this commit made while nothing of it is renamed: its
  // staged files, a fresh unfinished-commit list, a fresh folder.
  void abandon() {
    staged.clear();
    list_file.reset();
    if (marker_written && !marker_was_there) ::unlink(marker_path.c_str());
    marker_written = false;
    if (created_dir) ::rmdir(package_dir.c_str());  // only when empty
    created_dir = false;
  }
};

// What needs nothing but the unpacked package: its platform, its folder's
// name and its manifest's entry (the same file, not the same name).
base::Status prepare_commit(PackageCommit& commit) {
  using namespace package_impl_error;
  UnpackedPackage& unpacked = *commit.unpacked;
  auto platform = platform::parse_platform(unpacked.manifest.platform);
  if (!platform) return base::fail(parse_platform_in_manifest(platform.error()));
  commit.entries = unpacked.files;

  auto listed_dir = installed_package_dir(unpacked.manifest.name, *platform);
  if (!listed_dir) return base::fail(io(listed_dir.error()));
  commit.listed_dir = std::move(*listed_dir);
  commit.own_folder = commit.listed_dir.filename().native();

  const fs::path unpacked_manifest = package_root_dir(unpacked) / "manifest.json";
  std::optional<std::size_t> manifest_index;
  for (std::size_t i = 0; i < commit.entries.size(); ++i) {
    if (same_file(commit.entries[i].filepath, unpacked_manifest)) {
      manifest_index = i;
      break;
    }
  }
  if (!manifest_index) return base::fail(manifest_not_in_file_list());
  commit.manifest_index = *manifest_index;
  return {};
}

// The package's folder, made when missing, and its lock: another run that
// changes this package waits until this one is done, for two at once would
// each rename their own files in and leave a list that matches neither.
base::Status lock_commit(PackageCommit& commit) {
  using namespace package_impl_error;
  auto data_dir = base::real_path(package_data_dir(*commit.unpacked));
  if (!data_dir) return base::fail(io(data_dir.error()));
  commit.data_dir = std::move(*data_dir);

  bool created_dir = false;
  if (struct stat st{}; ::stat(commit.listed_dir.c_str(), &st) != 0) created_dir = true;
  if (auto made = base::create_dir_all(commit.listed_dir); !made) return base::fail(io(made.error()));
  auto package_dir = base::real_path(commit.listed_dir);
  if (!package_dir) return base::fail(io(package_dir.error()));
  commit.package_dir = std::move(*package_dir);
  commit.created_dir = created_dir;
  auto lock = lock_folder(commit.package_dir, "the lock of the package " + package_of_folder(commit.own_folder));
  if (!lock) {
    commit.abandon();
    return base::fail(io(lock.error()));
  }
  commit.lock.emplace(std::move(*lock));
  commit.installed_manifest = commit.package_dir / "manifest.json";
  commit.list_path = commit.package_dir / "files";
  commit.marker_path = commit.package_dir / UNFINISHED_COMMIT_FILE;
  commit.marker_was_there = ::access(commit.marker_path.c_str(), F_OK) == 0;
  return {};
}

// Who owns what while the packages of one commit are planned in order:
// the store's index as read, except that a package planned before owns
// what its new list names and no longer what its old one named, as if it
// had been committed alone before the next one.
class PlannedOwnership {
 public:
  explicit PlannedOwnership(const OwnershipIndex& index) : index_(index) {}

  std::optional<std::string> owner_of(const fs::path& path, const std::string& own_folder) const {
    if (auto claimed = claimed_.find(path.native()); claimed != claimed_.end() && claimed->second != own_folder) {
      return claimed->second;
    }
    replaced_.insert(own_folder);
    auto owner = index_.owner_of(path, replaced_);
    replaced_.erase(own_folder);
    return owner;
  }

  // Who owns a file below `folder` (only the index as read: the packages
  // planned before put files, not folders, in place).
  std::optional<std::string> owner_under(const fs::path& folder, const std::string& own_folder) const {
    replaced_.insert(own_folder);
    auto owner = index_.owner_under(folder, replaced_);
    replaced_.erase(own_folder);
    return owner;
  }

  void planned(const std::string& folder, const std::vector<FileListEntry>& entries) {
    std::erase_if(claimed_, [&](const auto& claim) { return claim.second == folder; });
    for (const auto& entry : entries) claimed_.emplace(entry.filepath.native(), folder);
    replaced_.insert(folder);
  }

 private:
  const OwnershipIndex& index_;
  std::unordered_map<std::string, std::string> claimed_;
  mutable std::unordered_set<std::string> replaced_;
};

// Where each file of the package goes, refusing a file that another
// package owns. Nothing is written here.
base::Status plan_commit(PackageCommit& commit, const fs::path& home, const PlannedOwnership& owners) {
  using namespace package_impl_error;
  std::vector<FileListEntry>& entries = commit.entries;
  const bool is_core = commit.unpacked->manifest.name == CORE_PACKAGE;

  // What a previous installation of this package named (and a commit of it
  // that a kill left unfinished), so that its files are not reported as
  // foreign and those it alone named go afterwards.
  commit.old_entries = read_installed_list_if_present(commit.list_path);
  for (auto& e : read_installed_list_if_present(commit.marker_path)) commit.old_entries.push_back(std::move(e));
  for (auto& e : read_installed_list_if_present(commit.package_dir / UNFINISHED_REMOVAL_FILE)) {
    commit.old_entries.push_back(std::move(e));
  }
  for (const auto& e : commit.old_entries) commit.old_paths.insert(e.filepath);

  // Everything outside `bin` first, then `bin`: a command appears only once
  // the files it needs are there. The manifest goes last, right before the
  // list, so the version shown is never newer than the files.
  std::vector<Placement> payload;
  std::vector<Placement> commands;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == commit.manifest_index) continue;
    auto& entry = entries[i];
    // Files outside the payload folder stay where they are and are listed
    // as they stand.
    if (!base::is_within(entry.filepath, commit.data_dir) || entry.filepath == commit.data_dir) continue;
    const fs::path destination = (home / entry.filepath.lexically_relative(commit.data_dir)).lexically_normal();
    if (!is_core && core_path(destination, home)) return base::fail(file_of_the_core(shown(destination)));
    if (auto owner = owners.owner_of(destination, commit.own_folder)) {
      return base::fail(file_of_another_package(shown(destination), package_of_folder(*owner)));
    }
    // A file of another package where this one needs a folder, or a
    // folder holding another package's files where this one puts a file.
    for (fs::path parent = destination.parent_path(); parent != home && base::is_within(parent, home);
         parent = parent.parent_path()) {
      if (auto owner = owners.owner_of(parent, commit.own_folder)) {
        return base::fail(file_of_another_package(shown(parent), package_of_folder(*owner)));
      }
    }
    if (struct stat st{}; ::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto owner = owners.owner_under(destination, commit.own_folder)) {
        return base::fail(folder_of_another_package(shown(destination), package_of_folder(*owner)));
      }
    }
    (in_bin(destination, home) ? commands : payload).push_back({entry.filepath, destination});
    entry.filepath = destination;
  }
  commit.placements = std::move(payload);
  commit.placements.insert(commit.placements.end(), commands.begin(), commands.end());
  commit.placements.push_back({entries[commit.manifest_index].filepath, commit.installed_manifest});
  entries[commit.manifest_index].filepath = commit.installed_manifest;
  return {};
}

// Puts the package's unfinished-commit list in place and stages every file
// and the new list next to their destinations. Nothing installed changes
// here.
base::Status stage_commit(PackageCommit& commit) {
  using namespace package_impl_error;
  const std::vector<FileListEntry>& entries = commit.entries;
  note_staging_folder(commit.package_dir);
  for (const auto& place : commit.placements) note_staging_folder(place.destination.parent_path());
  {
    std::vector<FileListEntry> marked = commit.old_entries;
    marked.insert(marked.end(), entries.begin(), entries.end());
    if (auto written = write_unfinished_commit(commit.marker_path, marked); !written)
      return base::fail(io(with_path(written.error(), commit.marker_path)));
    commit.marker_written = true;
  }

  commit.staged.reserve(commit.placements.size());
  for (const auto& place : commit.placements) {
    if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
    const fs::path parent = place.destination.parent_path();
    if (struct stat st{}; ::stat(parent.c_str(), &st) != 0) {
      if (auto made = base::create_dir_all(parent); !made) return base::fail(io(with_path(made.error(), parent)));
    }
    struct stat existing{};
    if (::lstat(place.destination.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) {
        return base::fail(io(base::Error::io(EISDIR, "Is a directory (os error 21): " + shown(place.destination))));
      }
      if (!commit.old_paths.contains(place.destination) && place.destination != commit.installed_manifest) {
        TV_LOG_WARN(INSTALL_LOG_TARGET, "File {} already exists, overwriting", shown(place.destination));
      }
    }
    const int src = ::open(place.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return base::fail(io(at_path(errno, place.source)));
    struct stat st{};
    if (::fstat(src, &st) != 0) {
      const int err = errno;
      ::close(src);
      return base::fail(io(at_path(err, place.source)));
    }
    auto file = base::StagedFile::create(place.destination, st.st_mode & 0777);
    base::Status copied = file ? file->copy_from(src, static_cast<std::uint64_t>(st.st_size))
                               : base::Status(base::fail(file.error()));
    ::close(src);
    if (copied) file->start_writeback();
    if (copied) copied = file->close();
    if (!copied) return base::fail(io(with_path(copied.error(), place.destination)));
    commit.staged.push_back(std::move(*file));
  }

  // The list is staged too before anything is renamed: a full disk or
  // file table fails here, while the home is unchanged, never after the
  // payload is in place without a list that owns it.
  auto bytes = format_file_list(entries, commit.list_path);
  if (!bytes) return base::fail(file_list(bytes.error()));
  auto created_list = base::StagedFile::create_default(commit.list_path);
  if (!created_list) return base::fail(file_list(file_list_error::io(with_path(created_list.error(), commit.list_path))));
  commit.list_file = std::move(*created_list);
  base::Status list_written = commit.list_file->write(*bytes);
  if (list_written) commit.list_file->start_writeback();
  if (list_written) list_written = commit.list_file->close();
  if (!list_written) return base::fail(file_list(file_list_error::io(with_path(list_written.error(), commit.list_path))));
  return {};
}

// Forces the files to the disk; the position of the first that failed and
// its error. On a journalled file system each fsync of a file whose change
// is already committed still waits for a flush of the device: one after
// another the calls cost a flush each, side by side they share them.
std::optional<std::pair<std::size_t, base::Error>> sync_files(const std::vector<fs::path>& paths) {
  constexpr std::size_t MAX_THREADS = 8;
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::optional<std::pair<std::size_t, base::Error>> failed;
  auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      if (auto synced = base::sync_file(paths[i]); !synced) {
        std::lock_guard guard(failed_mutex);
        if (!failed || i < failed->first) failed.emplace(i, synced.error());
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(MAX_THREADS, paths.size()) - (paths.empty() ? 0 : 1);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // fewer helpers: this thread does the rest
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  return failed;
}

// A run of packages with different folders, committed as one: every
// package's folder locked (in the order of their names, so that two runs
// never wait for each other), then the store's lock; every file of every
// package staged; one step that forces them all to the disk; then each
// package's renames in turn, as its own commit would do them. A package
// that fails before its renames ends the run there: the packages before it
// are still committed, those after it are not.
std::expected<void, BatchInstallFailure> commit_run(std::span<UnpackedPackage* const> packages) {
  using namespace package_impl_error;
  const std::size_t n = packages.size();
  std::vector<PackageCommit> commits(n);
  for (std::size_t i = 0; i < n; ++i) commits[i].unpacked = packages[i];

  // Packages from the first failure on are left out; the failure is the
  // one of the lowest position.
  std::size_t count = n;
  std::optional<BatchInstallFailure> failure;
  auto stop_at = [&](std::size_t i, base::Error error) {
    if (i >= count) return;
    count = i;
    failure = BatchInstallFailure{i, std::move(error)};
  };
  auto result = [&]() -> std::expected<void, BatchInstallFailure> {
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  };

  for (std::size_t i = 0; i < n; ++i) {
    if (auto prepared = prepare_commit(commits[i]); !prepared) {
      stop_at(i, prepared.error());
      break;
    }
  }
  if (count == 0) return result();

  // Paths are compared as text with those of the installed lists: work on
  // the resolved home (and package folders).
  auto given_home = home::home_dir();
  if (!given_home) return std::unexpected(BatchInstallFailure{0, io(given_home.error())});
  if (auto made = base::create_dir_all(*given_home); !made)
    return std::unexpected(BatchInstallFailure{0, io(made.error())});
  auto home = base::real_path(*given_home);
  if (!home) return std::unexpected(BatchInstallFailure{0, io(home.error())});
  if (auto begun = begin_changing_run(*home); !begun) return std::unexpected(BatchInstallFailure{0, io(begun.error())});

  std::vector<std::size_t> lock_order(count);
  for (std::size_t i = 0; i < count; ++i) lock_order[i] = i;
  std::sort(lock_order.begin(), lock_order.end(),
            [&](std::size_t a, std::size_t b) { return commits[a].own_folder < commits[b].own_folder; });
  for (std::size_t i : lock_order) {
    if (i >= count) continue;
    if (auto locked = lock_commit(commits[i]); !locked) stop_at(i, locked.error());
  }
  auto abandon_left_out = [&] {
    for (std::size_t i = count; i < n; ++i) commits[i].abandon();
  };
  if (count == 0) {
    abandon_left_out();
    return result();
  }

  // Changes of the store go one at a time (the store's lock), so who owns
  // what stays as read here until this commit is done.
  auto store_lock = lock_folder(*home / "installed", "the package store's lock");
  if (!store_lock) {
    stop_at(0, io(store_lock.error()));
    abandon_left_out();
    return result();
  }
  auto ownership = StoreChange::open(*home / "installed");

  PlannedOwnership owners(ownership.index());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto planned = plan_commit(commits[i], *home, owners); !planned) {
      stop_at(i, planned.error());
      break;
    }
    // Before the first change: a new generation of the store.
    if (i == 0) {
      if (auto begun = ownership.begin(); !begun) {
        stop_at(0, io(begun.error()));
        break;
      }
    }
    if (auto staged = stage_commit(commits[i]); !staged) {
      stop_at(i, staged.error());
      break;
    }
    owners.planned(commits[i].own_folder, commits[i].entries);
  }
  // A termination request puts nothing more in place, not even the
  // packages staged before it came.
  if (base::interrupted_signal() != 0 && count < n) {
    auto interrupted = base::check_interrupted();
    count = 0;
    failure = BatchInstallFailure{0, interrupted.error()};
  }
  abandon_left_out();

  // Every staged file and unfinished-commit list of the run on the disk
  // before the first rename, so that even a power cut leaves each file old
  // or wholly new: one step for the whole run.
  {
    std::vector<fs::path> paths;
    std::vector<std::size_t> owner_of_path;
    for (std::size_t i = 0; i < count; ++i) {
      paths.push_back(commits[i].marker_path);
      for (const auto& file : commits[i].staged) paths.push_back(file.staged_path());
      paths.push_back(commits[i].list_file->staged_path());
      owner_of_path.resize(paths.size(), i);
    }
    if (auto failed = sync_files(paths)) {
      stop_at(owner_of_path[failed->first], io(std::move(failed->second)));
      abandon_left_out();
    }
  }

  // Each rename replaces one file whole (a running program keeps its old
  // copy), a package's list last: it is what makes its new installation
  // count. From here on a failure leaves the package's unfinished-commit
  // list, so the next run installs it again.
  std::size_t renamed = 0;  // packages whose renames began
  std::size_t complete = 0;
  for (std::size_t i = 0; i < count; ++i) {
    renamed = i + 1;
    base::Status done;
    for (auto& file : commits[i].staged) {
      if (done = file.commit(); !done) break;
    }
    if (!done) {
      stop_at(i, io(done.error()));
      break;
    }
    if (done = commits[i].list_file->commit(); !done) {
      stop_at(i, file_list(file_list_error::io(done.error())));
      break;
    }
    complete = i + 1;
  }
  // Those after a failed rename were not touched.
  for (std::size_t i = renamed; i < n; ++i) commits[i].abandon();
  for (std::size_t i = 0; i < renamed; ++i) ownership.finish(commits[i].own_folder);

  // Files that only a previous installation named, unless another
  // installed package lists them now.
  std::optional<base::TempDir> trash;
  bool trash_failed = false;
  for (std::size_t i = 0; i < complete; ++i) {
    PackageCommit& commit = commits[i];
    std::set<fs::path> new_paths;
    for (const auto& e : commit.entries) new_paths.insert(e.filepath);
    bool cut = false;
    std::vector<FileListEntry> stuck;
    for (const auto& old : commit.old_entries) {
      const fs::path& p = old.filepath;
      if (new_paths.contains(p)) continue;
      if (!new_paths.insert(p).second) continue;  // named twice in the old lists
      if (auto owner = ownership.index().owner_of(p, commit.own_folder)) {
        TV_LOG_DEBUG(INSTALL_LOG_TARGET, "Keeping {}: the installed package {} lists it", shown(p),
                     package_of_folder(*owner));
        continue;
      }
      if (!trash && !trash_failed) {
        auto made = trash_folder(*home);
        if (made) {
          trash.emplace(std::move(*made));
        } else {
          trash_failed = true;
          TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not remove the files the previous installation left: {}",
                      made.error().message());
        }
      }
      if (!trash) {
        cut = true;
        break;
      }
      const RemovalScope scope{*home, commit.package_dir, package_of_folder(commit.own_folder), trash->path()};
      if (auto removed = remove_listed_file(p, scope); !removed) {
        store_warning(fmt::format("Could not remove {}, a file the previous installation of {} left: {}; it stays "
                                  "listed, and the next change of the package tries again",
                                  shown(p), scope.package, removed.error().message()));
        stuck.push_back(old);
      }
    }
    // Files left behind keep the package marked, so that a later run
    // takes them away.
    if (cut) continue;
    if (!stuck.empty()) {
      std::vector<FileListEntry> marked = commit.entries;
      marked.insert(marked.end(), stuck.begin(), stuck.end());
      if (auto written = write_unfinished_commit(commit.marker_path, marked); !written) {
        TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not rewrite {}: {}", shown(commit.marker_path),
                    written.error().message());
      }
    } else {
      ::unlink(commit.marker_path.c_str());
    }
    // An unfinished removal that this install repaired is done.
    ::unlink((commit.package_dir / UNFINISHED_REMOVAL_FILE).c_str());
  }
  return result();
}

// The name of the folder whose lock a package's commit takes: two spellings
// of one platform name one folder. A platform that does not parse keeps its
// text; its commit fails before taking any lock.
std::string locked_folder_name(const UnpackedPackage& unpacked) {
  std::string name = unpacked.manifest.name + "-";
  if (auto platform = platform::parse_platform(unpacked.manifest.platform)) {
    name += platform::fmt_platform(*platform);
  } else {
    name += unpacked.manifest.platform;
  }
  return name;
}

}  // namespace

std::expected<void, BatchInstallFailure> install_unpacked_packages(std::span<UnpackedPackage* const> packages) {
  // A package twice in one run would wait for its own folder's lock: the
  // run is cut before the second, which goes into the next one.
  std::size_t begin = 0;
  while (begin < packages.size()) {
    std::set<std::string> folders;
    std::size_t end = begin;
    while (end < packages.size() && folders.insert(locked_folder_name(*packages[end])).second) ++end;
    if (auto done = commit_run(packages.subspan(begin, end - begin)); !done) {
      return std::unexpected(BatchInstallFailure{begin + done.error().index, std::move(done.error().error)});
    }
    begin = end;
  }
  return {};
}

base::Status install_unpacked_package(UnpackedPackage& unpacked) {
  UnpackedPackage* one[] = {&unpacked};
  if (auto done = install_unpacked_packages(one); !done) return base::fail(std::move(done.error().error));
  return {};
}

namespace {

// Makes a rename of the package folder's entries durable.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

base::Status remove_package(std::string_view name, const platform::Platform& platform) {
  using namespace installed_package_error;
  auto given_home = home::home_dir();
  if (!given_home) return base::fail(io(given_home.error()));
  auto home = base::real_path(*given_home);
  if (!home) return base::fail(io(home.error()));
  if (auto begun = begin_changing_run(*home); !begun) return base::fail(io(begun.error()));
  auto listed_dir = installed_package_dir(name, platform);
  if (!listed_dir) return base::fail(io(listed_dir.error()));
  auto dir = base::real_path(*listed_dir);
  if (!dir) return base::fail(package_not_installed());
  const std::string own_folder = dir->filename().native();
  const std::string package = package_of_folder(own_folder);

  // An install of the package running now finishes first: removing the
  // files of the list read before would leave its new files without one.
  auto lock = lock_folder(*dir, "the lock of the package " + package);
  if (!lock) return base::fail(io(lock.error()));
  const fs::path list_path = *dir / "files";
  const fs::path marker_path = *dir / UNFINISHED_COMMIT_FILE;
  const fs::path removal_path = *dir / UNFINISHED_REMOVAL_FILE;
  // The lists as they are now that no other run changes the package. A
  // package is there to remove while any of them is: its list, an
  // unfinished commit (a first install cut off before its list names what
  // it put in place) or an unfinished removal.
  if (!present(list_path) && !present(marker_path) && !present(removal_path)) {
    ::rmdir(dir->c_str());  // only when empty
    return base::fail(package_not_installed());
  }
  if (present(list_path)) {
    // A list that cannot be read is not taken for an empty one.
    auto listed = read_file_list_lexical(list_path);
    if (!listed) return base::fail(file_list(listed.error()));
  }

  auto trash = trash_folder(*home);
  if (!trash) return base::fail(io(trash.error()));

  // One commit or removal at a time in the store: what other packages
  // list stays as read until this removal is done.
  auto store_lock = lock_folder(*home / "installed", "the package store's lock");
  if (!store_lock) return base::fail(io(store_lock.error()));
  auto ownership = StoreChange::open(*home / "installed");
  const OwnershipIndex& index = ownership.index();
  if (auto begun = ownership.begin(); !begun) return base::fail(io(begun.error()));

  // The removal is marked before the first file goes, durably: the list
  // moves to the unfinished-removal name. From here the package counts as
  // not installed, and a removal or an install of it finishes the change.
  if (present(list_path)) {
    if (::rename(list_path.c_str(), removal_path.c_str()) != 0) {
      return base::fail(io(base::Error::io(errno, base::Error::io(errno).message() + ": " + shown(list_path))));
    }
    sync_folder(*dir);
  }
  std::vector<FileListEntry> entries = read_installed_list_if_present(removal_path);
  // What an unfinished commit may have put in place goes too.
  for (auto& e : read_installed_list_if_present(marker_path)) entries.push_back(std::move(e));

  // The commands first, so that none is left to run without its files,
  // then the rest of the payload, the manifest last.
  const fs::path manifest = *dir / "manifest.json";
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const FileListEntry& e) { return in_bin(e.filepath, *home); });
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const FileListEntry& e) { return e.filepath != manifest; });
  const RemovalScope scope{*home, *dir, package, trash->path()};
  std::set<fs::path> done;
  for (const auto& entry : entries) {
    if (!done.insert(entry.filepath).second) continue;
    if (auto owner = index.owner_of(entry.filepath, own_folder)) {
      TV_LOG_DEBUG(REMOVE_LOG_TARGET, "Keeping {}: the installed package {} lists it", shown(entry.filepath),
                   package_of_folder(*owner));
      continue;
    }
    auto removed = remove_listed_file(entry.filepath, scope);
    if (!removed) return base::fail(io(removed.error()));
  }

  for (const fs::path& list : {marker_path, removal_path}) {
    if (::unlink(list.c_str()) != 0 && errno != ENOENT) return base::fail(io(base::Error::io(errno)));
  }
  ownership.finish(own_folder);

  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return base::fail(io(base::Error::io(errno)));
  bool empty = true;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry_name = e->d_name;
    if (entry_name != "." && entry_name != "..") {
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

base::Status remove_installed_package(InstalledPackage package) { return remove_package(package.name, package.platform); }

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
