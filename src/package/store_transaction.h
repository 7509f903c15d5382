#pragma once

// One change of the store (an install of a batch, a removal), from the
// store's lock to the package folders' final lists. Every change opens one:
//
//   auto change = StoreTransaction::open(home);  // run, lock, snapshot
//   ... plan against change.snapshot() ...
//   change->begin();                              // a new generation
//   ... write, rename, remove ...
//   change->finish(folder);                       // per changed package
//
// The generation: a file in <home>/installed that every change, by any
// process, rewrites with a random token under the store's lock before it
// changes anything, so that a process that kept a snapshot of the store
// (package/store_snapshot.h) can tell whether another one changed it since.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "package/ownership.h"
#include "package/store_lock.h"
#include "package/store_snapshot.h"

namespace tolvane::package {

// While one lives (a built-in command's run), the snapshot of the store is
// kept for the run's next question and change, and used again while the
// store's generation is still the one this process read (under the store's
// lock) or wrote; a change of this process writes what it leaves into it.
// Without one every question and every change reads the store anew (a list
// edited by hand, without a new generation, is then seen by the next one).
// One process changes the store from one thread. The run begun in it
// (package/sweep.h) ends with it.
class StoreSession {
 public:
  StoreSession();
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;
  ~StoreSession();
};

// The store of the resolved home `home` as it stands, for a question asked
// outside a change: the session's snapshot while the generation vouches for
// it, else read anew (under the store's lock when no other process holds
// it; one read while another holds it is read again at the next question).
std::shared_ptr<StoreSnapshot> current_snapshot(const std::filesystem::path& home);

// The home directory resolved, as the store's lists name paths: worked out
// once per session. The error of resolving it.
base::Result<std::filesystem::path> resolved_home_dir();

class StoreTransaction {
 public:
  // Begins the run where no command began one in the resolved home `home`
  // (package/sweep.h; its sweep then runs under whatever package folders'
  // locks the caller holds), then takes the store's lock (after the package
  // folders' locks, see package/store_lock.h) and the snapshot of the store
  // as it stands (the session's when the generation says nothing changed
  // since, else read anew). The error of beginning the run or of taking a
  // lock.
  static base::Result<StoreTransaction> open(const std::filesystem::path& home);

  StoreTransaction(StoreTransaction&& other) noexcept;
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  StoreTransaction& operator=(StoreTransaction&&) = delete;
  // Hands the snapshot back to the session: as read when nothing was begun,
  // as `finish` left it; dropped when a change was begun and not finished.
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
  StoreTransaction(FolderLock lock, std::shared_ptr<StoreSnapshot> snapshot);

  FolderLock lock_;
  std::shared_ptr<StoreSnapshot> snapshot_;
  bool begun_ = false;
  bool finished_ = false;
};

}  // namespace tolvane::package
