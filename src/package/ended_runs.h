#pragma once

// Which runs of this program ended without tidying up, as their lock files
// in <home>/tmp show (base/run_lock.h), and taking away what they made. Only
// what an ended run of this program made is ever taken: a process number
// without a lock file is no run's.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace tolvane::package {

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

}  // namespace tolvane::package
