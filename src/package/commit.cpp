#include "package/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/staged_file.h"
#include "home/home.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/ownership.h"
#include "package/package_name.h"
#include "package/removal.h"
#include "package/store_lock.h"
#include "package/store_paths.h"
#include "package/store_transaction.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

using namespace package_impl_error;

std::string shown(const fs::path& p) { return base::display_path(p); }

// Folders the install makes and the lists it writes: never writable by
// group or other, whatever the umask.
constexpr mode_t INSTALLED_FOLDER_MODE = base::installed_mode(0777);
constexpr mode_t INSTALLED_LIST_MODE = base::installed_mode(0666);

// A file of the new installation, staged next to its destination: the
// entry at that position, whose path in the unpacked package is the source
// and whose path in the working copy of the list the destination.
struct Placement {
  std::uint32_t entry = 0;
  // The source is placed by no other placement: it may be moved rather
  // than copied.
  bool sole = false;
};

// One package of a run: where it goes, what it puts in place, and what of
// it is staged so far. Per listed file it keeps one entry of the working
// copy of the list, one placement and one staged file.
struct PackageCommit {
  UnpackedPackage* unpacked = nullptr;
  // prepare: the working copy of the package's list, its paths in the
  // unpacked package until planned, in the home after that.
  std::vector<FileListEntry> entries;
  std::size_t manifest_index = 0;
  fs::path listed_dir;
  std::string own_folder;

  // lock
  fs::path data_dir;
  PackageFolder folder;
  // The same folder as the store's lists name paths: the store's folder of
  // the resolved home joined with the package folder's name, links kept.
  // The lists are written relative to it, as they are read: a store or a
  // package folder that is a link in the home then names the files where
  // the home has them.
  PackageFolder as_listed;
  bool created_dir = false;
  std::optional<FolderLock> lock;

  // plan: the package's folder as the store held it (none when new), with
  // what a previous installation named (and a change of it that a kill
  // left unfinished, a removal of it cut off half-way, which this install
  // makes whole): its files are not reported as foreign, and those it alone
  // named go afterwards.
  const FolderRecord* old = nullptr;
  bool pending_was_there = false;
  std::vector<Placement> placements;

  // stage
  bool pending_written = false;
  // Its pending list was written at some point: what its folder holds is
  // no longer what the store's snapshot says until it is read again.
  bool touched = false;
  std::vector<base::StagedFile> staged;
  std::optional<base::StagedFile> list_file;

  // remove: the pending list and the removal list went as they should.
  bool lists_settled = false;

  fs::path source(const Placement& place) const { return unpacked->files[place.entry].filepath; }
  fs::path destination(const Placement& place) const { return entries[place.entry].filepath; }
  // The old lists, none for a new package folder.
  std::array<std::span<const FileListEntry>, 3> old_lists() const {
    if (!old) return {};
    return old->claimed();
  }

  // Takes back what this commit made while nothing of it is renamed: its
  // staged files, a fresh pending list, a fresh folder.
  void abandon() {
    staged.clear();
    list_file.reset();
    if (pending_written && !pending_was_there) ::unlink(folder.pending_list().c_str());
    pending_written = false;
    if (created_dir) ::rmdir(folder.dir.c_str());  // only when empty
    created_dir = false;
  }
};

// prepare: the platform, the folder's name and the manifest's entry (the
// same file, not the same name).
base::Status prepare_commit(PackageCommit& commit) {
  UnpackedPackage& unpacked = *commit.unpacked;
  auto platform = platform::parse_platform(unpacked.manifest.platform);
  if (!platform) return base::fail(parse_platform_in_manifest(platform.error()));
  commit.entries = unpacked.files;

  auto listed_dir = installed_package_dir(unpacked.manifest.name, *platform);
  if (!listed_dir) return base::fail(io(listed_dir.error()));
  commit.listed_dir = std::move(*listed_dir);
  commit.own_folder = commit.listed_dir.filename().native();

  // Found by the verification, which saw every listed file.
  if (!unpacked.manifest_entry()) return base::fail(manifest_not_in_file_list());
  commit.manifest_index = *unpacked.manifest_entry();
  return {};
}

// lock: the package's folder, made when missing, and its lock.
base::Status lock_commit(PackageCommit& commit, const StoreNotices& notices) {
  // Resolved already when the unpack made no link and its folder is
  // reached through none: then only whether it is a folder is asked.
  fs::path data_dir = package_data_dir(*commit.unpacked);
  if (struct stat st{}; !commit.unpacked->linkless() || ::lstat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    auto resolved = base::real_path(data_dir);
    if (!resolved) return base::fail(io(resolved.error()));
    data_dir = std::move(*resolved);
  }
  commit.data_dir = std::move(data_dir);

  // A package folder that is a folder of its own (no link) is resolved
  // through the store's folder, which every package of the run shares.
  struct stat st{};
  const bool plain_folder = ::lstat(commit.listed_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const bool created_dir = !plain_folder && ::stat(commit.listed_dir.c_str(), &st) != 0;
  if (created_dir || !S_ISDIR(st.st_mode)) {
    if (auto made = base::create_dir_all(commit.listed_dir, INSTALLED_FOLDER_MODE); !made) {
      return base::fail(io(made.error()));
    }
  }
  auto package_dir = plain_folder ? base::real_parent(commit.listed_dir, base::real_path_of_folder)
                                  : base::real_path(commit.listed_dir);
  if (!package_dir) return base::fail(io(package_dir.error()));
  commit.folder = PackageFolder{std::move(*package_dir)};
  commit.created_dir = created_dir;
  auto lock = lock_package_folder(commit.folder.dir, notices);
  if (!lock) {
    commit.abandon();
    return base::fail(io(lock.error()));
  }
  commit.lock.emplace(std::move(*lock));
  return {};
}

// plan: where each file of the package goes, refusing a file that another
// package owns (or that the core keeps). Nothing is written here.
base::Status plan_commit(PackageCommit& commit, const home::Layout& home, const Ownership& owners,
                         const StoreSnapshot& store) {
  std::vector<FileListEntry>& entries = commit.entries;
  const bool is_core = commit.unpacked->manifest.name == CORE_PACKAGE;
  commit.as_listed = PackageFolder{home.installed() / commit.own_folder};
  commit.old = store.folder(commit.own_folder);
  commit.pending_was_there = commit.old && commit.old->pending.present();

  // Everything outside `bin` first, then `bin`: a command appears only once
  // the files it needs are there. The manifest goes last, right before the
  // list, so the version shown is never newer than the files.
  std::vector<Placement>& placements = commit.placements;
  std::vector<Placement> commands;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == commit.manifest_index) continue;
    auto& entry = entries[i];
    const fs::path path = entry.filepath;
    // Files outside the payload folder stay where they are and are listed
    // as they stand.
    if (!base::is_within(path, commit.data_dir) || path == commit.data_dir) continue;
    const fs::path destination = (home.root() / path.lexically_relative(commit.data_dir)).lexically_normal();
    // An installed core's list names its owner; without one the core's
    // paths are refused all the same.
    if (auto conflict = conflict_at(destination, home, owners, commit.own_folder); !conflict) return conflict;
    if (!is_core && core_path(destination, home)) return base::fail(file_of_the_core(shown(destination)));
    const Placement place{static_cast<std::uint32_t>(i)};
    (base::is_within(destination, home.bin()) ? commands : placements).push_back(place);
    entry.filepath = destination;
  }
  placements.insert(placements.end(), commands.begin(), commands.end());
  placements.push_back({static_cast<std::uint32_t>(commit.manifest_index)});
  entries[commit.manifest_index].filepath = commit.as_listed.manifest();
  // A file listed twice (or under a link's name as well) is copied each
  // time: moving it would take it from the next placement.
  std::unordered_map<std::string_view, std::uint32_t> uses;
  for (const auto& place : placements) ++uses[commit.unpacked->files[place.entry].filepath.native()];
  for (auto& place : placements) place.sole = uses[commit.unpacked->files[place.entry].filepath.native()] == 1;
  return {};
}

// A list put in place whole (one rename), the entries of `parts` one after
// another, their paths relative to the folder of `listed_as`.
base::Status write_list_staged(base::StagedFile& staged, FileListParts parts, const fs::path& listed_as) {
  return format_file_list(parts, listed_as, [&](std::string_view bytes) { return staged.write(bytes); });
}

// The package's pending list put in place whole (one rename).
base::Status rewrite_pending_list(const PackageCommit& commit, FileListParts parts) {
  const fs::path path = commit.folder.pending_list();
  auto staged = base::StagedFile::create_default(path, INSTALLED_LIST_MODE);
  if (!staged) return base::fail(io(base::with_path(staged.error(), path)));
  base::Status written = write_list_staged(*staged, parts, commit.as_listed.pending_list());
  if (!written && written.error().variant() == file_list_error::SERIALIZATION) return base::fail(io(written.error()));
  if (written) written = staged->commit();
  if (!written) return base::fail(io(base::with_path(written.error(), path)));
  return {};
}

// stage, first: the pending list, in place before the first file is
// staged, so that whatever a kill leaves, a later run sees which paths the
// package may own (and where it staged files) and that the package needs
// installing again. It reaches the disk with the staged files, before any
// of them is renamed.
base::Status write_pending_list(PackageCommit& commit) {
  const auto old = commit.old_lists();
  const std::array<std::span<const FileListEntry>, 4> parts{old[0], old[1], old[2], commit.entries};
  commit.touched = true;
  if (auto written = rewrite_pending_list(commit, parts); !written) return written;
  commit.pending_written = true;
  return {};
}

// The unpacked file itself, moved to its staged name, when nothing else
// shares it (no other placement, no hard link) and the two folders are on
// one file system: the unpack wrote it and the list's checksum covers it,
// so a copy would only write it again. None when it has to be copied. A
// failed move names both ends (the source as `in_package` names it): either
// folder may have refused it.
base::Result<std::optional<base::StagedFile>> adopt_file(const fs::path& source, const fs::path& destination,
                                                         bool sole, const fs::path& in_package) {
  struct stat st{};
  if (!sole || ::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return std::nullopt;
  }
  auto adopted = base::StagedFile::adopt(source, destination);
  if (!adopted) {
    const base::Error& why = adopted.error();
    if (why.os_errno() == EXDEV) return std::nullopt;
    return base::fail(io(base::Error::io(why.os_errno(), why.message() + ": moving " + shown(in_package) + " to " +
                                                             shown(destination))));
  }
  // Its times are those of its writing, as a copy's would be: the unpack
  // leaves the archive's out.
  return std::optional(std::move(*adopted));
}

// stage: one file moved or copied next to its destination.
base::Status stage_file(PackageCommit& commit, const Placement& place, const OwnershipIndex& index) {
  const fs::path source = commit.source(place);
  const fs::path destination = commit.destination(place);
  const fs::path parent = destination.parent_path();
  if (struct stat st{}; ::stat(parent.c_str(), &st) != 0) {
    if (auto made = base::create_dir_all(parent, INSTALLED_FOLDER_MODE); !made) {
      return base::fail(io(base::with_path(made.error(), parent)));
    }
  }
  struct stat existing{};
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      return base::fail(io(base::Error::io(EISDIR, "Is a directory (os error 21): " + shown(destination))));
    }
    if (!index.listed_by(destination.native(), commit.own_folder) && destination != commit.as_listed.manifest()) {
      TV_LOG_WARN(INSTALL_LOG_TARGET, "File {} already exists, overwriting", shown(destination));
    }
  }
  // The source is named from the package's root folder on: the folder it
  // was unpacked in goes with the run.
  const fs::path in_package = source.lexically_relative(commit.data_dir.parent_path().parent_path());
  auto adopted = adopt_file(source, destination, place.sole, in_package);
  if (!adopted) return base::fail(adopted.error());
  if (*adopted) {
    commit.staged.push_back(std::move(**adopted));
    return {};
  }
  const base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) return base::fail(io(base::with_path(base::Error::io(errno), in_package)));
  struct stat st{};
  if (::fstat(src.get(), &st) != 0) return base::fail(io(base::with_path(base::Error::io(errno), in_package)));
  auto file = base::StagedFile::create(destination, base::installed_mode(st.st_mode));
  base::Status copied = file ? file->copy_from(src.get(), static_cast<std::uint64_t>(st.st_size))
                             : base::Status(base::fail(file.error()));
  if (copied) file->start_writeback();
  if (copied) copied = file->close();
  if (!copied) return base::fail(io(base::with_path(copied.error(), destination)));
  commit.staged.push_back(std::move(*file));
  return {};
}

// stage, last: the new list, before anything is renamed: a full disk or
// file table fails here, while the home is unchanged, never after the
// payload is in place without a list that owns it.
base::Status stage_list(PackageCommit& commit) {
  const fs::path list = commit.folder.list();
  auto created_list = base::StagedFile::create_default(list, INSTALLED_LIST_MODE);
  if (!created_list) return base::fail(file_list(file_list_error::io(base::with_path(created_list.error(), list))));
  commit.list_file = std::move(*created_list);
  const std::span<const FileListEntry> entries(commit.entries);
  base::Status list_written = write_list_staged(*commit.list_file, std::span(&entries, 1), commit.as_listed.list());
  if (!list_written && list_written.error().variant() == file_list_error::SERIALIZATION) {
    return base::fail(file_list(list_written.error()));
  }
  if (list_written) commit.list_file->start_writeback();
  if (list_written) list_written = commit.list_file->close();
  if (!list_written) return base::fail(file_list(file_list_error::io(base::with_path(list_written.error(), list))));
  return {};
}

// stage: everything of one package. Nothing installed changes here.
base::Status stage_commit(PackageCommit& commit, const OwnershipIndex& index, StoreRun& run) {
  // Told to the run's lock, so that a sweep after a kill looks there.
  run.note_staging_folder(commit.folder.dir);
  for (const auto& place : commit.placements) run.note_staging_folder(commit.destination(place).parent_path());
  // A termination request stages nothing more, the pending list included.
  if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
  if (auto written = write_pending_list(commit); !written) return written;
  commit.staged.reserve(commit.placements.size());
  for (const auto& place : commit.placements) {
    if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
    if (auto staged = stage_file(commit, place, index); !staged) return staged;
  }
  return stage_list(commit);
}

// rename: one package's files, its list last: it is what makes its new
// installation count. Each rename replaces one file whole (a running
// program keeps its old copy).
base::Status rename_commit(PackageCommit& commit) {
  for (auto& file : commit.staged) {
    if (auto done = file.commit(); !done) return base::fail(io(done.error()));
  }
  if (auto done = commit.list_file->commit(); !done) return base::fail(file_list(file_list_error::io(done.error())));
  return {};
}

// A run of packages with different folders, committed as one. Packages
// from the first failure on are left out (`count` is how many are still
// in); the failure is the one of the lowest position.
class CommitRun {
 public:
  CommitRun(StoreRun& run, std::span<UnpackedPackage* const> packages)
      : run_(run), commits_(packages.size()), count_(packages.size()) {
    for (std::size_t i = 0; i < packages.size(); ++i) commits_[i].unpacked = packages[i];
  }

  std::expected<void, BatchInstallFailure> result() {
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

  // Whether any package is still in.
  bool prepare() {
    for (std::size_t i = 0; i < count_; ++i) {
      if (auto prepared = prepare_commit(commits_[i]); !prepared) {
        stop_at(i, prepared.error());
        break;
      }
    }
    return count_ > 0;
  }

  // Every package folder's lock, in the lock order. Whether any package is
  // still in.
  bool lock() {
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count_; ++i) folders.push_back(commits_[i].own_folder);
    for (std::size_t i : package_lock_order(folders)) {
      if (i >= count_) continue;
      if (auto locked = lock_commit(commits_[i], run_.notices()); !locked) stop_at(i, locked.error());
    }
    abandon_left_out();
    return count_ > 0;
  }

  void fail_all(base::Error error) {
    stop_at(0, std::move(error));
    abandon_left_out();
  }

  // plan and stage, package by package: a package planned counts as
  // committed for the next one's plan. The generation is new before the
  // first file is staged.
  void plan_and_stage(const home::Layout& home, StoreTransaction& change) {
    Ownership owners(change.index());
    for (std::size_t i = 0; i < count_; ++i) {
      if (auto planned = plan_commit(commits_[i], home, owners, change.snapshot()); !planned) {
        stop_at(i, planned.error());
        break;
      }
      if (i == 0) {
        if (auto begun = change.begin(); !begun) {
          stop_at(0, io(begun.error()));
          break;
        }
      }
      if (auto staged = stage_commit(commits_[i], change.index(), run_); !staged) {
        stop_at(i, staged.error());
        break;
      }
      // For the packages after it (the last has none: its paths are not
      // held twice while all its files are staged).
      if (i + 1 < count_) owners.plan(commits_[i].own_folder, commits_[i].entries);
    }
    abandon_left_out();
  }

  // A termination request that comes before the first rename into place
  // installs none of the run, not even the packages staged before it came.
  // Once the renames have begun, the run's commit completes: it cannot be
  // half undone.
  void stop_if_interrupted() {
    auto go_on = base::check_interrupted();
    if (go_on || count_ == 0) return;
    count_ = 0;
    failure_ = BatchInstallFailure{0, std::move(go_on.error())};
    abandon_left_out();
  }

  // sync: every staged file and pending list of the run on the disk before
  // the first rename, so that even a power cut leaves each file old or
  // wholly new.
  void sync() {
    // Per package its pending list, its staged files and its staged list,
    // one package after another; `ends` tells where each package's end.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < count_; ++i) {
      ends.push_back((ends.empty() ? 0 : ends.back()) + commits_[i].staged.size() + 2);
    }
    auto package_of = [&](std::size_t k) {
      return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), k) - ends.begin());
    };
    auto path_of = [&](std::size_t k) -> std::string {
      const std::size_t i = package_of(k);
      const PackageCommit& commit = commits_[i];
      const std::size_t at = k - (i == 0 ? 0 : ends[i - 1]);
      if (at == 0) return commit.folder.pending_list().native();
      if (at <= commit.staged.size()) return commit.staged[at - 1].staged_text();
      return commit.list_file->staged_text();
    };
    if (auto failed = base::sync_files(ends.empty() ? 0 : ends.back(), path_of)) {
      stop_at(package_of(failed->first), io(std::move(failed->second)));
      abandon_left_out();
    }
  }

  // rename, package by package. From here on a failure leaves the
  // package's pending list, so the next run installs it again; those after
  // it are not touched.
  void rename(StoreTransaction& change) {
    std::size_t renamed = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      renamed = i + 1;
      if (auto done = rename_commit(commits_[i]); !done) {
        stop_at(i, done.error());
        // Its lists stay as the failure left them, the pending list
        // claiming all it may own: final from here on.
        change.finish(commits_[i].own_folder);
        break;
      }
      // Put in place: nothing is left of them to take back.
      commits_[i].staged.clear();
      commits_[i].staged.shrink_to_fit();
      complete_ = i + 1;
    }
    for (std::size_t i = renamed; i < commits_.size(); ++i) commits_[i].abandon();
  }

  // remove: what only a previous installation named, unless another
  // installed package lists it now. Files left behind keep the package's
  // pending list, naming them besides the new list, so that the next
  // change of the package takes them away; a removal list this install
  // made whole goes.
  void remove_stale(const home::Layout& home, const StoreTransaction& change) {
    StaleFileRemoval stale(home.root(), run_.notices());
    // Who owns what with the whole run in place: each of its packages owns
    // what its new list names, and no longer what its old lists named.
    Ownership owners(change.index());
    for (std::size_t i = 0; i < complete_; ++i) owners.plan(commits_[i].own_folder, commits_[i].entries);
    for (std::size_t i = 0; i < complete_; ++i) {
      PackageCommit& commit = commits_[i];
      const std::string package = package_of_folder(commit.own_folder);
      auto left = stale.remove(owners, commit.as_listed, package, commit.old_lists());
      if (!left) continue;
      bool settled = left->empty();
      if (left->empty()) {
        settled = ::unlink(commit.folder.pending_list().c_str()) == 0 || errno == ENOENT;
      } else {
        const std::array<std::span<const FileListEntry>, 2> parts{commit.entries, *left};
        if (auto written = rewrite_pending_list(commit, parts); !written) {
          TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not rewrite {}: {}", shown(commit.folder.pending_list()),
                      written.error().message());
        }
      }
      if (::unlink(commit.folder.removal_list().c_str()) != 0 && errno != ENOENT) settled = false;
      commit.lists_settled = settled;
    }
  }

  // A package put in place has final lists once its stale files are dealt
  // with: only then does the transaction take them in, so that a later run
  // of this process sees what a fresh process would. Those whose lists
  // this run changed otherwise are read again.
  void finish(StoreTransaction& change) {
    for (std::size_t i = 0; i < commits_.size(); ++i) {
      PackageCommit& commit = commits_[i];
      if (i >= complete_ || !commit.lists_settled) {
        if (commit.touched) change.finish(commit.own_folder);
        continue;
      }
      FolderRecord folder;
      folder.name = commit.own_folder;
      folder.list.state = ListRead::State::Read;
      folder.list.regular = true;
      folder.list.entries = std::move(commit.entries);
      folder.manifest = commit.unpacked->manifest;
      change.finish(std::move(folder));
    }
  }

 private:
  void stop_at(std::size_t i, base::Error error) {
    if (i >= count_) return;
    count_ = i;
    failure_ = BatchInstallFailure{i, std::move(error)};
  }

  void abandon_left_out() {
    for (std::size_t i = count_; i < commits_.size(); ++i) commits_[i].abandon();
  }

  StoreRun& run_;
  std::vector<PackageCommit> commits_;
  std::size_t count_;
  std::size_t complete_ = 0;
  std::optional<BatchInstallFailure> failure_;
};

// The home resolved: paths are compared as text with those of the
// installed lists.
base::Result<home::Layout> resolved_home(StoreRun& run) {
  auto given_home = home::home_dir();
  if (!given_home) return base::fail(given_home.error());
  if (auto made = base::create_dir_all(*given_home); !made) return base::fail(made.error());
  auto home = run.resolved_home();
  if (!home) return base::fail(home.error());
  return home::Layout(std::move(*home));
}

std::expected<void, BatchInstallFailure> commit_run(StoreRun& store_run, std::span<UnpackedPackage* const> packages) {
  CommitRun run(store_run, packages);
  if (!run.prepare()) return run.result();
  auto home = resolved_home(store_run);
  if (!home) return std::unexpected(BatchInstallFailure{0, io(home.error())});
  if (!run.lock()) return run.result();
  auto change = StoreTransaction::open(store_run, home->root());
  if (!change) {
    run.fail_all(io(change.error()));
    return run.result();
  }
  run.plan_and_stage(*home, *change);
  // Looked at after the staging, so a stopped run syncs nothing, and once
  // more after the sync, the last moment before the first rename.
  run.stop_if_interrupted();
  run.sync();
  run.stop_if_interrupted();
  run.rename(*change);
  run.remove_stale(*home, *change);
  run.finish(*change);
  return run.result();
}

// The name of the folder whose lock a package's commit takes: two spellings
// of one platform name one folder. A platform that does not parse keeps its
// text; its commit fails before taking any lock.
std::string locked_folder_name(const UnpackedPackage& unpacked) {
  if (auto platform = platform::parse_platform(unpacked.manifest.platform)) {
    return package_folder_name(unpacked.manifest.name, *platform);
  }
  return unpacked.manifest.name + "-" + unpacked.manifest.platform;
}

}  // namespace

std::expected<void, BatchInstallFailure> install_unpacked_packages(StoreRun& run,
                                                                   std::span<UnpackedPackage* const> packages) {
  // A package twice in one run would wait for its own folder's lock: the
  // run is cut before the second, which goes into the next one.
  std::size_t begin = 0;
  while (begin < packages.size()) {
    // A termination request after a run's renames lets that run complete,
    // and starts no other.
    if (auto go_on = base::check_interrupted(); !go_on) {
      return std::unexpected(BatchInstallFailure{begin, std::move(go_on.error())});
    }
    std::set<std::string> folders;
    std::size_t end = begin;
    while (end < packages.size() && folders.insert(locked_folder_name(*packages[end])).second) ++end;
    if (auto done = commit_run(run, packages.subspan(begin, end - begin)); !done) {
      return std::unexpected(BatchInstallFailure{begin + done.error().index, std::move(done.error().error)});
    }
    begin = end;
  }
  return {};
}

base::Status install_unpacked_package(StoreRun& run, UnpackedPackage& unpacked) {
  UnpackedPackage* one[] = {&unpacked};
  if (auto done = install_unpacked_packages(run, one); !done) return base::fail(std::move(done.error().error));
  return {};
}

}  // namespace tolvane::package
