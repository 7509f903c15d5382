#pragma once

// Run locks: the lock file by which a run of the program that changes the
// home shows that it is alive, "run-<pid>-<six random characters>" in the
// home's `tmp`, locked (flock) for as long as the run lives and removed with
// it. A process number alone cannot tell: another pid namespace sharing the
// home has runs with numbers that mean nothing here. The file also records
// the folders where the run staged files, so that a sweep after its end
// looks there: a folder of the home relative to the home, so that a copy of
// the home (cp -a, a restore), which keeps the lock files of its killed
// runs, names its own folders and never the original's.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::base {

inline constexpr std::string_view RUN_LOCK_PREFIX = "run-";

// A lock file is locked under this prefix and six random characters before
// it gets its run's name: a name without a process number, which a sweep
// never takes for a run's.
inline constexpr std::string_view UNPUBLISHED_RUN_LOCK_PREFIX = ".run-lock-";

// At most this much of a lock file is read: the folders a run notes fit in
// it many times over, and a file that only looks like a lock file (a huge
// one, sparse or not) never reaches the memory.
inline constexpr std::size_t RUN_LOCK_READ_LIMIT = 1 << 20;

// Whether `name` is the name of a run's lock file.
bool run_lock_name(std::string_view name);
// Whether `name` is that of a lock file not yet given its run's name.
bool unpublished_run_lock_name(std::string_view name);

class RunLock {
 public:
  // Takes a new lock file in `dir`: it is created and locked under an
  // unpublished name, then linked under the run's name, so that a sweep
  // never finds the run's file unlocked. Errors read "<io error> at path
  // \"<path>\"".
  static Result<RunLock> take(const std::filesystem::path& dir);
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();
  const std::filesystem::path& path() const { return path_; }
  // Records, in the lock file, a folder where the run is about to stage
  // files: relative to the home (the folder that holds the lock's folder)
  // when it lies inside it as text, else as it is.
  Status note_folder(const std::filesystem::path& folder);

 private:
  RunLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The folder that a note of a lock file in `dir` names: a relative note is
// joined to the home, the folder that holds `dir`.
std::filesystem::path noted_folder(const std::filesystem::path& dir, const std::filesystem::path& note);

// What a run's lock file shows, read at one moment.
struct RunLockFile {
  // A run holds it: that run is alive.
  bool held = false;
  // The folders its run noted, as recorded (`noted_folder` tells where
  // they are; the first `RUN_LOCK_READ_LIMIT` bytes' worth); read only when
  // no run holds it.
  std::vector<std::filesystem::path> noted_folders;
};

// Reads the lock file `name` of the folder open as `dir`; none when it
// cannot be opened (removed meanwhile) or is not a regular file of this
// user (a FIFO, a link, another user's file is no run's). Never blocks.
std::optional<RunLockFile> read_run_lock(int dir, std::string_view name);

// Removes the lock file at `path` of a run that ended, or one that a run
// killed while it took its lock left unpublished, unless a run holds it now
// (a run of the same number may have begun since it was read; a run that
// created it and has not locked it yet finds it gone when it links it, and
// draws another), or it is no lock file (`read_run_lock`). Failures are
// ignored.
void remove_unheld_run_lock(const std::filesystem::path& path);

}  // namespace tolvane::base
