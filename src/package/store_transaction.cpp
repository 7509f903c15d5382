#include "package/store_transaction.h"

#include <utility>

#include "home/home.h"

namespace tolvane::package {

namespace fs = std::filesystem;

StoreTransaction::StoreTransaction(StoreRun& run, FolderLock lock, std::shared_ptr<StoreSnapshot> snapshot)
    : run_(&run), lock_(std::move(lock)), snapshot_(std::move(snapshot)) {}

base::Result<StoreTransaction> StoreTransaction::open(StoreRun& run, const fs::path& home) {
  // A change made without a command that began its run (the store used as
  // a library) sweeps here.
  if (auto begun = run.begin_changing(home); !begun) return base::fail(begun.error());
  const fs::path installed_dir = home::Layout(home).installed();
  auto lock = lock_store(installed_dir, run.notices());
  if (!lock) return base::fail(lock.error());
  std::string generation = read_store_generation(installed_dir);
  auto snapshot = run.vouched(installed_dir, generation);
  if (!snapshot) snapshot = StoreRun::read_snapshot(installed_dir, std::move(generation), true);
  // No change is judged by a store read in part.
  if (snapshot->listing_error()) return base::fail(*snapshot->listing_error());
  // The run has it back when the change ends well.
  run.kept_.reset();
  return StoreTransaction(run, std::move(*lock), std::move(snapshot));
}

StoreTransaction::StoreTransaction(StoreTransaction&& other) noexcept
    : run_(other.run_),
      lock_(std::move(other.lock_)),
      snapshot_(std::move(other.snapshot_)),
      begun_(other.begun_),
      finished_(other.finished_) {}

StoreTransaction::~StoreTransaction() {
  if (!snapshot_) return;
  if (begun_ && !finished_) return;
  run_->kept_ = std::move(snapshot_);
}

base::Status StoreTransaction::begin() {
  auto written = write_store_generation(snapshot_->installed_dir());
  if (!written) return base::fail(written.error());
  snapshot_->set_generation(std::move(*written), true);
  begun_ = true;
  return {};
}

void StoreTransaction::finish(const std::string& folder) {
  snapshot_->reread(folder);
  finished_ = true;
}

void StoreTransaction::finish(FolderRecord folder) {
  snapshot_->update(std::move(folder));
  finished_ = true;
}

}  // namespace tolvane::package
