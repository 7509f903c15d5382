#pragma once

// Which runs of this program ended without tidying up, as their lock files
// in <home>/tmp show (base/run_lock.h), and taking away what they made. Only
// what an ended run of this program made is ever taken: a process number
// without a lock file is no run's. A run publishes its lock file before it
// makes anything, so what a folder shows is judged by the lock files read
// after the folder was: a run that began meanwhile (its number the same as
// an ended run's, in another pid namespace) is then seen alive.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace tolvane::package {

// Which runs the lock files in a folder (the home's `tmp`) show alive, as
// read at one moment.
class RunLocks {
 public:
  static RunLocks read(const std::filesystem::path& dir);
  // The same folder read now.
  RunLocks read_again() const { return read(dir_); }
  // A run of that process number left its lock file and no run of that
  // number holds one now: what carries the number was made by a run that
  // ended without tidying up. A number without a lock file is no run's of
  // this program (or one too old to tell), whose files are never taken.
  bool abandoned(pid_t pid) const;
  // `abandoned`, and a run of that number noted `folder`.
  bool abandoned_noting(pid_t pid, const std::filesystem::path& folder) const;
  // The folders that the runs whose lock files no one holds noted (in the
  // home of `dir` where they noted a folder of their home).
  std::vector<std::filesystem::path> abandoned_folders() const;

 private:
  struct Ended {
    pid_t pid;
    std::vector<std::filesystem::path> noted_folders;
  };
  std::filesystem::path dir_;
  std::vector<pid_t> alive_;
  std::vector<Ended> ended_;
};

// Removes the staged files in `dir` that an abandoned run (by `runs`, and
// by the lock files read again once `dir` was) made and that `may_remove`
// lets go.
void remove_abandoned_staged_files(const std::filesystem::path& dir, const RunLocks& runs,
                                   const std::function<bool(const std::filesystem::path&)>& may_remove);

// Removes every entry of `dir` (a folder only this program writes in, the
// home's `tmp`, which holds the run locks) that an abandoned run made, with
// everything below it, and the lock files that runs killed while they took
// them left; the runs' lock files last. Failures are ignored.
void remove_abandoned_entries(const std::filesystem::path& dir, const RunLocks& runs);

// Removes the entries of `dir`, a folder outside the home, named `prefix`,
// a process number, a hyphen and six characters, that an abandoned run that
// noted `dir` made, with everything below them. Failures are ignored.
void remove_abandoned_entries_outside(const std::filesystem::path& dir, std::string_view prefix,
                                      const RunLocks& runs);

}  // namespace tolvane::package
