#pragma once

// Temporary folders and staged files.
//
// A temporary folder belongs to the value that created it and goes away,
// with everything in it, when that value is discarded. A staged file is
// written under a hidden name in its destination's own folder and put in
// place with one rename, so a reader (or a process killed half-way) sees the
// old file or the new one, whole, and never writes through a symbolic link
// standing at the destination.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::base {

// The system's temporary folder: `TMPDIR` when set (a relative value taken
// from the current working folder, an empty one meaning that folder), else
// "/tmp".
Result<std::filesystem::path> system_temp_dir();

// `length` characters drawn at random from A-Z, a-z and 0-9.
std::string random_name_chars(std::size_t length);

class TempDir {
 public:
  // A new folder in `parent` named `prefix`, a hyphen, this process's id, a
  // hyphen and six random characters (so that a later run can tell a folder
  // whose maker was killed, see `remove_abandoned_entries`), made
  // alone with mode 0700 so that no other local user can change what is
  // put in it. A taken name draws another; after 65,536 attempts the error
  // is "too many temporary files exist". Errors read
  // "<io error> at path \"<path tried>\"" and keep the I/O error's kind.
  // A relative parent is made absolute against the current working folder.
  static Result<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix = ".tmp");
  // The same in `system_temp_dir()`.
  static Result<TempDir> create(std::string_view prefix = ".tmp");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes a file, a symbolic link or a folder with everything below it.
// Folders without write or search permission for the owner are opened up
// first, so a tree unpacked from an archive with such modes goes too.
// A missing path is success.
Status remove_tree(const std::filesystem::path& path);

// The prefix of staged names, followed by the writing process's id, a hyphen
// and six random characters. No package folder or command name starts with
// a dot, so nothing enumerates or runs a staged file.
inline constexpr std::string_view STAGED_PREFIX = ".tolvane-staged-";

// Removes the staged files in `dir` whose writing process no longer runs
// (left by a process that was killed). Staged files of running processes
// stay. Failures are ignored: this only tidies up.
void remove_abandoned_staged_files(const std::filesystem::path& dir);

// The process id in a name made by `TempDir` or `StagedFile`: a name that
// ends in "-<pid>-" and six letters or digits; none for any other name.
std::optional<pid_t> maker_of_name(std::string_view name);

// The lock file by which a run of the program that changes the home shows
// that it is alive: "run-<pid>-<six random characters>" in the home's `tmp`,
// locked (flock) for as long as the value lives and removed with it. A
// process number alone cannot tell: another pid namespace sharing the home
// has runs with numbers that mean nothing here.
class RunLock {
 public:
  static Result<RunLock> take(const std::filesystem::path& dir);
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();
  const std::filesystem::path& path() const { return path_; }
  // Records, in the lock file, a folder where the run is about to stage
  // files, so that a sweep after its end looks there.
  Status note_folder(const std::filesystem::path& folder);

 private:
  RunLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Which runs the lock files in a folder (the home's `tmp`) show alive, as
// read at one moment.
class RunLocks {
 public:
  static RunLocks read(const std::filesystem::path& dir);
  // A run of that process number left its lock file and no run of that
  // number holds one now: what carries the number was made by a run that
  // ended without tidying up. A number without a lock file is no run's of
  // this program (or one too old to tell), whose files are never taken.
  bool abandoned(pid_t pid) const;
  // The folders that the abandoned runs noted.
  const std::vector<std::filesystem::path>& abandoned_folders() const { return dead_folders_; }

 private:
  std::vector<pid_t> alive_;
  std::vector<pid_t> dead_;
  std::vector<std::filesystem::path> dead_folders_;
};

// Removes the staged files in `dir` that an abandoned run (by `runs`) made
// and that `may_remove` lets go.
void remove_abandoned_staged_files(const std::filesystem::path& dir, const RunLocks& runs,
                                   const std::function<bool(const std::filesystem::path&)>& may_remove);

// Removes every entry of `dir` (a folder only this program writes in, the
// home's `tmp`, which holds the run locks) that an abandoned run made, with
// everything below it; the runs' lock files last. Failures are ignored.
void remove_abandoned_entries(const std::filesystem::path& dir, const RunLocks& runs);

class StagedFile {
 public:
  // A new, empty staged file next to `destination` with exactly the
  // permission bits `mode` (not reduced by the umask; only the nine
  // permission bits are kept).
  static Result<StagedFile> create(const std::filesystem::path& destination, mode_t mode);
  // The same with mode 0666 reduced by the umask, as for files the program
  // writes itself.
  static Result<StagedFile> create_default(const std::filesystem::path& destination);

  // Moves the existing file `source` to a staged name next to
  // `destination` (one rename, no copy). Fails with the rename's error, for
  // example EXDEV when the two lie on different file systems; `source` is
  // then untouched.
  static Result<StagedFile> adopt(const std::filesystem::path& source, const std::filesystem::path& destination);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // An uncommitted staged file is removed.
  ~StagedFile();

  const std::filesystem::path& staged_path() const { return staged_; }
  const std::filesystem::path& destination() const { return destination_; }
  // Open for writing after `create`; -1 after `adopt`.
  int fd() const { return fd_; }

  Status write(std::string_view bytes);
  // Copies `size` bytes from the start of `source_fd` in the kernel
  // (copy_file_range; plain reads and writes only where that is refused).
  Status copy_from(int source_fd, std::uint64_t size);
  // Sets the permission bits exactly (nine bits; the umask does not apply).
  Status set_mode(mode_t mode);
  // Starts writing the content to the disk without waiting for it, so that
  // a later `sync` of many files finds most of it done (and the file
  // system allocates their blocks together). Only while the file is open.
  void start_writeback();
  // Forces the content to the disk.
  Status sync();
  // Closes the file once it is written (commit closes it too); keeps the
  // staged file for `commit`.
  Status close();
  // Renames the staged file over the destination. Afterwards nothing is
  // left to remove.
  Status commit();

 private:
  StagedFile(std::filesystem::path staged, std::filesystem::path destination, int fd)
      : staged_(std::move(staged)), destination_(std::move(destination)), fd_(fd) {}
  void close_fd();

  std::filesystem::path staged_;
  std::filesystem::path destination_;
  int fd_ = -1;
  bool committed_ = false;
};

// Forces the file at `path` to the disk (fsync).
Status sync_file(const std::filesystem::path& path);

// Writes `bytes` to `destination` through a staged file (mode 0666 before
// the umask), synced before the rename.
Status write_file_staged(const std::filesystem::path& destination, std::string_view bytes);

// A debug-quoted path: in double quotes, with quotes and backslashes escaped
// and bytes that are not UTF-8 replaced.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tolvane::base
