#include "package/ended_runs.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/fs.h"
#include "base/maker_name.h"
#include "base/remove_tree.h"
#include "base/run_lock.h"
#include "base/staged_file.h"

namespace tolvane::package {

namespace fs = std::filesystem;

RunLocks RunLocks::read(const fs::path& dir) {
  RunLocks runs;
  auto entries = base::DirEntries::open(dir);
  if (!entries) return runs;
  while (const auto entry = entries->next()) {
    if (!base::run_lock_name(entry->name)) continue;
    const pid_t pid = *base::maker_of_name(entry->name);
    const auto file = base::read_run_lock(entries->fd(), entry->name);
    if (!file) continue;
    for (const auto& folder : file->noted_folders) runs.dead_folders_.push_back(folder);
    (file->held ? runs.alive_ : runs.dead_).push_back(pid);
  }
  return runs;
}

bool RunLocks::abandoned(pid_t pid) const {
  return std::find(dead_.begin(), dead_.end(), pid) != dead_.end() &&
         std::find(alive_.begin(), alive_.end(), pid) == alive_.end();
}

void remove_abandoned_staged_files(const fs::path& dir, const RunLocks& runs,
                                   const std::function<bool(const fs::path&)>& may_remove) {
  std::vector<std::string> abandoned;
  (void)base::for_each_dir_entry(dir, [&](std::string_view name) {
    if (!name.starts_with(base::STAGED_PREFIX)) return true;
    if (const auto pid = base::maker_of_name(name); pid && runs.abandoned(*pid)) abandoned.emplace_back(name);
    return true;
  });
  for (const auto& name : abandoned) {
    if (may_remove(dir / name)) ::unlink((dir / name).c_str());
  }
}

void remove_abandoned_entries(const fs::path& dir, const RunLocks& runs) {
  std::vector<std::string> abandoned;
  std::vector<std::string> locks;
  (void)base::for_each_dir_entry(dir, [&](std::string_view name) {
    if (const auto pid = base::maker_of_name(name); pid && runs.abandoned(*pid)) {
      (base::run_lock_name(name) ? locks : abandoned).emplace_back(name);
    }
    return true;
  });
  for (const auto& name : abandoned) (void)base::remove_tree(dir / name);
  for (const auto& name : locks) base::remove_ended_run_lock(dir / name);
}

}  // namespace tolvane::package
