#include "package/sweep.h"

#include <dirent.h>
#include <sys/stat.h>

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

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

std::optional<base::RunLock> run_lock;
std::optional<fs::path> run_home;
std::unordered_set<std::string> noted;

// The package folders of the store (names not hidden, folders only).
std::vector<fs::path> package_folders(const fs::path& installed) {
  std::vector<fs::path> folders;
  auto entries = base::DirEntries::open(installed);
  if (!entries) return folders;
  while (const auto entry = entries->next()) {
    if (entry->name.starts_with('.')) continue;
    fs::path folder = installed / entry->name;
    // The kind the folder records spares a look at each entry.
    bool is_folder = entry->type == DT_DIR;
    if (struct stat st{}; entry->type == DT_UNKNOWN) is_folder = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_folder) folders.push_back(std::move(folder));
  }
  return folders;
}

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Where a run may have staged files that it never put in place: a package
// folder whose change is unfinished (or that has no list at all: a first
// install cut off before its unfinished-commit list was renamed in), and
// the folders of the paths that unfinished lists name. A run stages files
// only while its unfinished list stands, so no other folder is read.
std::unordered_set<std::string> folders_to_search(const fs::path& installed) {
  std::unordered_set<std::string> folders;
  for (const auto& folder : package_folders(installed)) {
    bool unfinished = !present(folder / FILE_LIST_FILE);
    for (const std::string_view list : {PENDING_LIST_FILE, REMOVAL_LIST_FILE}) {
      const fs::path path = folder / list;
      if (!present(path)) continue;
      unfinished = true;
      for (const auto& entry : read_installed_list_if_present(path)) {
        folders.insert(entry.filepath.parent_path().native());
      }
    }
    if (unfinished) folders.insert(folder.native());
  }
  return folders;
}

// Every path that a list of the store names, read only when a sweep finds
// something to take: such a path is a package's file, whatever its name.
std::unordered_set<std::string> listed_paths(const fs::path& installed) {
  std::unordered_set<std::string> listed;
  for (const auto& folder : package_folders(installed)) {
    for (const std::string_view list : {FILE_LIST_FILE, PENDING_LIST_FILE, REMOVAL_LIST_FILE}) {
      for (const auto& entry : read_installed_list_if_present(folder / list)) listed.insert(entry.filepath.native());
    }
  }
  return listed;
}

// A folder an ended run noted is searched only inside this home, as text:
// a copy of a killed home (cp -a, a restore) keeps the notes of the
// original's runs, which name the original's folders.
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
  const fs::path installed = layout.installed();
  const RunLocks runs = RunLocks::read(tmp);
  std::optional<std::unordered_set<std::string>> listed;
  std::unordered_set<std::string> folders = folders_to_search(installed);
  for (const auto& folder : runs.abandoned_folders()) {
    if (inside_home(folder, home)) folders.insert(folder.native());
  }
  for (const auto& folder : folders) {
    remove_abandoned_staged_files(folder, runs, [&](const fs::path& staged) {
      if (!listed) listed = listed_paths(installed);
      return !listed->contains(staged.native());
    });
  }
  for (const auto& folder : outside) remove_abandoned_entries_outside(folder.dir, folder.prefix, runs);
  // Last, with the runs' lock files: they tell which staged files are whose.
  remove_abandoned_entries(tmp, runs);
}

}  // namespace

base::Status begin_changing_run(const fs::path& given_home, const std::vector<FolderOutsideHome>& outside) {
  auto made = base::create_dir_all(home::Layout(given_home).tmp());
  if (!made) return made;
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
