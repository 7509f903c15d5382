#include "package/sweep.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "home/home.h"
#include "package/ended_runs.h"
#include "package/ownership.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

// Where a run may have staged files that it never put in place: a package
// folder whose change is unfinished (or that has no list at all: a first
// install cut off before its unfinished-commit list was renamed in), and
// the folders of the paths that unfinished lists name. A run stages files
// only while its unfinished list stands, so no other folder is read.
std::unordered_set<std::string> folders_to_search(const StoreSnapshot& store) {
  std::unordered_set<std::string> folders;
  for (const FolderRecord* folder : store.folders()) {
    bool unfinished = !folder->list.present();
    for (const ListRead* list : {&folder->pending, &folder->removal}) {
      if (!list->present()) continue;
      unfinished = true;
      for (const auto& entry : list->entries) folders.insert(entry.filepath.parent_path().native());
    }
    if (unfinished) folders.insert(store.paths(*folder).dir.native());
  }
  return folders;
}

// A folder an ended run noted is searched only inside this home, as text.
// Runs note the folders of their home relative to it, so a copy of a killed
// home (cp -a, a restore) searches its own folders where the original's
// sweep would search the original's; a note that names another home's
// folder (an absolute one, as older runs wrote them) is not searched.
bool inside_home(const fs::path& folder, const fs::path& home) {
  if (!folder.is_absolute()) return false;
  for (const auto& part : folder) {
    if (part == "." || part == "..") return false;
  }
  return base::is_within(folder, home);
}

}  // namespace

void sweep_ended_runs(const fs::path& home, const StoreSnapshot& store, const std::vector<FolderOutsideHome>& outside) {
  const home::Layout layout(home);
  const fs::path tmp = layout.tmp();
  const RunLocks runs = RunLocks::read(tmp);
  // Without every list, a package's file could pass for a staged one.
  std::unordered_set<std::string> folders;
  if (!store.listing_error()) folders = folders_to_search(store);
  for (const auto& folder : runs.abandoned_folders()) {
    if (inside_home(folder, home) && !store.listing_error()) folders.insert(folder.native());
  }
  for (const auto& folder : folders) {
    // A path that a list of the store names is a package's file, whatever
    // its name.
    remove_abandoned_staged_files(folder, runs,
                                  [&](const fs::path& staged) { return !store.index().listed(staged.native()); });
  }
  for (const auto& folder : outside) remove_abandoned_entries_outside(folder.dir, folder.prefix, runs);
  // Last, with the runs' lock files: they tell which staged files are whose.
  remove_abandoned_entries(tmp, runs);
}

}  // namespace tolvane::package
