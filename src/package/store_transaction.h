#pragma once

// One change of the store (an install of a batch, a removal), from the
// store's lock to the package folders' final lists. Every change opens one
// in the run it belongs to (package/store_run.h):
//
//   auto change = StoreTransaction::open(run, home);  // run, lock, snapshot
//   ... plan against change.snapshot() ...
//   change->begin();                                   // a new generation
//   ... write, rename, remove ...
//   change->finish(folder);                            // per changed package
//
// The generation (package/store_snapshot.h) tells every process that kept a
// snapshot of the store that it changed.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "package/ownership.h"
#include "package/store_lock.h"
#include "package/store_run.h"
#include "package/store_snapshot.h"

namespace tolvane::package {

class StoreTransaction {
 public:
  // Begins the run's change of the resolved home `home` where no command
  // began it (`StoreRun::begin_changing`; its sweep then runs under
  // whatever package folders' locks the caller holds), then takes the
  // store's lock (after the package folders' locks, see
  // package/store_lock.h) and the snapshot of the store as it stands (the
  // run's when the generation says nothing changed since, else read anew).
  // The error of beginning the run or of taking a lock.
  static base::Result<StoreTransaction> open(StoreRun& run, const std::filesystem::path& home);

  StoreTransaction(StoreTransaction&& other) noexcept;
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  StoreTransaction& operator=(StoreTransaction&&) = delete;
  // Hands the snapshot back to the run: as read when nothing was begun, as
  // `finish` left it; dropped when a change was begun and not finished.
  // The store's lock goes after that.
  ~StoreTransaction();

  const StoreSnapshot& snapshot() const { return *snapshot_; }
  const OwnershipIndex& index() const { return snapshot_->index(); }
  // Before the first change: a new generation, so that the snapshots other
  // processes keep go stale even if this one is killed half-way.
  base::Status begin();
  // The change of the package folder `folder` is done: its lists are final,
  // as the folder now holds them (read again).
  void finish(const std::string& folder);
  // The same, with what this process knows it left there.
  void finish(FolderRecord folder);

 private:
  StoreTransaction(StoreRun& run, FolderLock lock, std::shared_ptr<StoreSnapshot> snapshot);

  StoreRun* run_;
  FolderLock lock_;
  std::shared_ptr<StoreSnapshot> snapshot_;
  bool begun_ = false;
  bool finished_ = false;
};

}  // namespace tolvane::package
