#include "package/sweep.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "base/run_lock.h"
#include "home/home.h"
#include "package/ended_runs.h"
#include "package/ownership.h"
#include "package/store_paths.h"
#include "package/store_snapshot.h"
#include "package/store_transaction.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

std::optional<base::RunLock> run_lock;
std::optional<fs::path> run_home;
std::unordered_set<std::string> noted;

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

void sweep(const fs::path& home, const std::vector<FolderOutsideHome>& outside) {
  const home::Layout layout(home);
  const fs::path tmp = layout.tmp();
  const RunLocks runs = RunLocks::read(tmp);
  const std::shared_ptr<StoreSnapshot> store = current_snapshot(home);
  // Without every list, a package's file could pass for a staged one.
  std::unordered_set<std::string> folders;
  if (!store->listing_error()) folders = folders_to_search(*store);
  for (const auto& folder : runs.abandoned_folders()) {
    if (inside_home(folder, home) && !store->listing_error()) folders.insert(folder.native());
  }
  for (const auto& folder : folders) {
    // A path that a list of the store names is a package's file, whatever
    // its name.
    remove_abandoned_staged_files(folder, runs,
                                  [&](const fs::path& staged) { return !store->index().listed(staged.native()); });
  }
  for (const auto& folder : outside) remove_abandoned_entries_outside(folder.dir, folder.prefix, runs);
  // Last, with the runs' lock files: they tell which staged files are whose.
  remove_abandoned_entries(tmp, runs);
}

}  // namespace

base::Status begin_changing_run(const fs::path& given_home, const std::vector<FolderOutsideHome>& outside) {
  // Named: nothing the command says tells what could not be made.
  const fs::path tmp = home::Layout(given_home).tmp();
  if (auto made = base::create_dir_all(tmp); !made) return base::fail(base::with_path(made.error(), tmp));
  // Lists name paths of the resolved home.
  auto home = base::real_path(given_home);
  if (!home) return base::fail(home.error());
  const bool begun = run_lock && run_home == *home;
  if (!begun) {
    end_changing_run();  // a run in another home (tests change homes)
    auto lock = base::RunLock::take(home::Layout(*home).tmp());
    if (!lock) return base::fail(lock.error());
    run_lock.emplace(std::move(*lock));
    run_home = *home;
  }
  for (const auto& folder : outside) note_staging_folder(folder.dir);
  if (!begun) sweep(*home, outside);
  return {};
}

void note_staging_folder(const fs::path& folder) {
  if (!run_lock || !noted.insert(folder.native()).second) return;
  // Without the note a sweep still searches the folders of unfinished lists.
  (void)run_lock->note_folder(folder);
}

void end_changing_run() {
  run_lock.reset();
  run_home.reset();
  noted.clear();
}

}  // namespace tolvane::package
