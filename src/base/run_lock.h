#pragma once

// Run locks: the lock file by which a run of the program that changes the
// home shows that it is alive, "run-<pid>-<six random characters>" in the
// home's `tmp`, locked (flock) for as long as the run lives and removed with
// it. A process number alone cannot tell: another pid namespace sharing the
// home has runs with numbers that mean nothing here. The file also records
// the folders where the run staged files, so that a sweep after its end
// looks there.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::base {

inline constexpr std::string_view RUN_LOCK_PREFIX = "run-";

// Whether `name` is the name of a run's lock file.
bool run_lock_name(std::string_view name);

class RunLock {
 public:
  // Takes a new lock file in `dir`. Errors read "<io error> at path
  // \"<path>\"".
  static Result<RunLock> take(const std::filesystem::path& dir);
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();
  const std::filesystem::path& path() const { return path_; }
  // Records, in the lock file, a folder where the run is about to stage
  // files.
  Status note_folder(const std::filesystem::path& folder);

 private:
  RunLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// What a run's lock file shows, read at one moment.
struct RunLockFile {
  // A run holds it: that run is alive.
  bool held = false;
  // The folders its run noted; read only when no run holds it.
  std::vector<std::filesystem::path> noted_folders;
};

// Reads the lock file `name` of the folder open as `dir`; none when it
// cannot be opened (removed meanwhile).
std::optional<RunLockFile> read_run_lock(int dir, std::string_view name);

// Removes the lock file at `path` of a run that ended, unless a run holds it
// now (a run of the same number may have begun since it was read). Failures
// are ignored.
void remove_ended_run_lock(const std::filesystem::path& path);

}  // namespace tolvane::base
