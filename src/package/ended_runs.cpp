/*
 * Finds the runs that ended with their lock files left behind, and deletes what they made. A
 * snapshot of the lock folder sorts process numbers into held and unheld. The removal functions
 * list a folder, pick the names whose number the given snapshot calls abandoned, and delete those
 * that a second, fresh snapshot confirms.
 */
#include "package/ended_runs.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/maker_name.h"
#include "base/remove_tree.h"
#include "base/run_lock.h"
#include "base/staged_file.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

using Made = std::vector<std::pair<std::string, pid_t>>;

// The entries `made` (names with their makers' numbers, as a folder showed
// them) that `ended` judges, by the lock files read after that folder was,
// made by a run that ended.
Made still_ended(Made made, const RunLocks& runs, const std::function<bool(const RunLocks&, pid_t)>& ended) {
  if (made.empty()) return made;
  // Say run 41 left an unheld lock and a new run 41 starts before the folder is listed: this
  // reading finds its held lock, so its files drop out of the list and stay on disk.
  const RunLocks now = runs.read_again();
  std::erase_if(made, [&](const auto& entry) { return !ended(now, entry.second); });
  return made;
}

}  // namespace

// The folder is stored before it is opened, so a snapshot left empty by a failed opening can still
// be read again. An empty snapshot calls no number abandoned.
RunLocks RunLocks::read(const fs::path& dir) {
  RunLocks runs;
  runs.dir_ = dir;
  auto entries = base::DirEntries::open(dir);
  if (!entries) return runs;
  while (const auto entry = entries->next()) {
    if (!base::run_lock_name(entry->name)) continue;
    const pid_t pid = *base::maker_of_name(entry->name);
    auto file = base::read_run_lock(entries->fd(), entry->name);
    if (!file) continue;
    if (file->held) {
      runs.alive_.push_back(pid);
    } else {
      std::vector<fs::path> folders;
      for (const auto& note : file->noted_folders) folders.push_back(base::noted_folder(dir, note));
      runs.ended_.push_back({pid, std::move(folders)});
    }
  }
  return runs;
}

// One number can be in both lists, as lock files are recorded one by one; the held one wins.
bool RunLocks::abandoned(pid_t pid) const {
  return std::any_of(ended_.begin(), ended_.end(), [&](const Ended& run) { return run.pid == pid; }) &&
         std::find(alive_.begin(), alive_.end(), pid) == alive_.end();
}

// Paths compare element by element without asking the file system, so a symlink to a noted folder
// does not match.
bool RunLocks::abandoned_noting(pid_t pid, const fs::path& folder) const {
  return abandoned(pid) && std::any_of(ended_.begin(), ended_.end(), [&](const Ended& run) {
           return run.pid == pid &&
                  std::find(run.noted_folders.begin(), run.noted_folders.end(), folder) != run.noted_folders.end();
         });
}

// Duplicates stay, and so do folders of a number that is also held: a folder listed here is a
// place to look, not proof that its entries may go.
std::vector<fs::path> RunLocks::abandoned_folders() const {
  std::vector<fs::path> folders;
  for (const Ended& run : ended_) folders.insert(folders.end(), run.noted_folders.begin(), run.noted_folders.end());
  return folders;
}

void remove_abandoned_staged_files(const fs::path& dir, const RunLocks& runs,
                                   const std::function<bool(const fs::path&)>& may_remove) {
  Made abandoned;
  for (auto& name : base::staged_file_names(dir)) {
    const pid_t pid = *base::maker_of_name(name);
    if (runs.abandoned(pid)) abandoned.emplace_back(std::move(name), pid);
  }
  for (const auto& [name, pid] : still_ended(std::move(abandoned), runs, &RunLocks::abandoned)) {
    if (may_remove(dir / name)) ::unlink((dir / name).c_str());
  }
}

void remove_abandoned_entries(const fs::path& dir, const RunLocks& runs) {
  Made abandoned;
  std::vector<std::string> unpublished;
  (void)base::for_each_dir_entry(dir, [&](std::string_view name) {
    if (base::unpublished_run_lock_name(name)) unpublished.emplace_back(name);
    if (const auto pid = base::maker_of_name(name); pid && runs.abandoned(*pid)) abandoned.emplace_back(name, *pid);
    return true;
  });
  std::vector<std::string> locks;
  for (auto& [name, pid] : still_ended(std::move(abandoned), runs, &RunLocks::abandoned)) {
    // A lock file is the evidence against its number's other entries. It waits until they have
    // been dealt with, so that a later run can still recognise them if this one dies midway.
    if (base::run_lock_name(name)) {
      locks.push_back(std::move(name));
    } else {
      (void)base::remove_tree(dir / name);
    }
  }
  for (const auto& name : unpublished) base::remove_unheld_run_lock(dir / name);
  for (const auto& name : locks) base::remove_unheld_run_lock(dir / name);
}

void remove_abandoned_entries_outside(const fs::path& dir, std::string_view prefix, const RunLocks& runs) {
  Made abandoned;
  (void)base::for_each_dir_entry(dir, [&](std::string_view name) {
    if (!name.starts_with(prefix)) return true;
    // The number alone is not enough here: run 41 having noted /a gives no claim on a matching
    // name in /b.
    if (const auto pid = base::maker_of_name(name); pid && runs.abandoned_noting(*pid, dir)) {
      abandoned.emplace_back(name, *pid);
    }
    return true;
  });
  const auto noting = [&](const RunLocks& now, pid_t pid) { return now.abandoned_noting(pid, dir); };
  for (const auto& [name, pid] : still_ended(std::move(abandoned), runs, noting)) (void)base::remove_tree(dir / name);
}

}  // namespace tolvane::package
