#include "package/store_run.h"

#include "base/fs.h"
#include "base/internal.h"
#include "home/home.h"
#include "package/store_lock.h"

namespace tolvane::package {

namespace fs = std::filesystem;

StoreRun::StoreRun(StoreNotices notices) : notices_(std::move(notices)) {}

StoreRun::~StoreRun() = default;

base::Result<fs::path> StoreRun::resolved_home() {
  auto given = home::home_dir();
  if (!given) return base::fail(given.error());
  if (resolved_home_ && resolved_home_->first == *given) return resolved_home_->second;
  auto home = base::real_path(*given);
  if (!home) return base::fail(home.error());
  resolved_home_.emplace(std::move(*given), *home);
  return home;
}

base::Status StoreRun::begin_changing(const fs::path& given_home, const std::vector<FolderOutsideHome>& outside) {
  // Named: nothing the command says tells what could not be made.
  const fs::path tmp = home::Layout(given_home).tmp();
  if (auto made = base::create_dir_all(tmp); !made) return base::fail(base::with_path(made.error(), tmp));
  // Lists name paths of the resolved home.
  auto home = base::real_path(given_home);
  if (!home) return base::fail(home.error());
  const bool begun = lock_.has_value();
  if (begun && changing_ != *home) base::internal_error("A run of the package store changes one home");
  if (!begun) {
    auto lock = base::RunLock::take(home::Layout(*home).tmp());
    if (!lock) return base::fail(lock.error());
    lock_.emplace(std::move(*lock));
    changing_ = *home;
  }
  for (const auto& folder : outside) note_staging_folder(folder.dir);
  if (!begun) sweep_ended_runs(*home, *current_snapshot(*home), outside);
  return {};
}

void StoreRun::note_staging_folder(const fs::path& folder) {
  if (!lock_ || !noted_.insert(folder.native()).second) return;
  // Without the note a sweep still searches the folders of unfinished lists.
  (void)lock_->note_folder(folder);
}

std::shared_ptr<StoreSnapshot> StoreRun::current_snapshot(const fs::path& home) {
  const fs::path installed_dir = home::Layout(home).installed();
  // The generation is read only where a kept snapshot may be vouched for.
  if (kept_) {
    if (auto still = vouched(installed_dir, read_store_generation(installed_dir))) return still;
  }
  // The generation is read under the lock with the lists: a change under
  // way has written its new one already, and what is read then is never
  // vouched for by it.
  const auto lock = try_lock_store(installed_dir);
  kept_ = read_snapshot(installed_dir, read_store_generation(installed_dir), lock.has_value());
  return kept_;
}

std::shared_ptr<StoreSnapshot> StoreRun::vouched(const fs::path& installed_dir, const std::string& generation) const {
  if (!kept_ || kept_->installed_dir() != installed_dir || !kept_->under_lock() || kept_->generation() != generation) {
    return nullptr;
  }
  return kept_;
}

std::shared_ptr<StoreSnapshot> StoreRun::read_snapshot(const fs::path& installed_dir, std::string generation,
                                                       bool under_lock) {
  auto snapshot = std::make_shared<StoreSnapshot>(StoreSnapshot::read(installed_dir));
  snapshot->set_generation(std::move(generation), under_lock);
  return snapshot;
}

}  // namespace tolvane::package
