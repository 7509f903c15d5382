#pragma once

// One change of the store (an install of a batch, a removal), from the
// store's lock to the package folders' final lists. Every change opens one:
//
//   auto change = StoreTransaction::open(home);  // run, lock, index
//   ... plan against change.index() ...
//   change->begin();                              // a new generation
//   ... write, rename, remove ...
//   change->finish(folder);                       // per changed package
//
// The generation: a file in <home>/installed that every change, by any
// process, rewrites with a random token under the store's lock before it
// changes anything, so that a process that kept an index can tell whether
// another one changed the store since.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "package/ownership.h"
#include "package/store_lock.h"

namespace tolvane::package {

// While one lives (a built-in command's run), the ownership index of a
// change of the store is kept for this process's next change and used
// again while the store's generation is still the one this process read or
// wrote; a change of this process takes its package's lists into it. Without
// one every change reads every list (a list edited by hand, without a new
// generation, is then seen by the next change). One process changes the
// store from one thread. The run begun in it (package/sweep.h) ends with it.
class StoreSession {
 public:
  StoreSession();
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;
  ~StoreSession();
};

class StoreTransaction {
 public:
  // Begins the run where no command began one in the resolved home `home`
  // (package/sweep.h; its sweep then runs under whatever package folders'
  // locks the caller holds), then takes the store's lock (after the package
  // folders' locks, see package/store_lock.h) and the index of the store as
  // it stands (the kept one when the generation says nothing changed since,
  // else every list read). The error of beginning the run or of taking a
  // lock.
  static base::Result<StoreTransaction> open(const std::filesystem::path& home);

  StoreTransaction(StoreTransaction&& other) noexcept;
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  StoreTransaction& operator=(StoreTransaction&&) = delete;
  // Hands the index back to the session: as read when nothing was begun,
  // as `finish` left it; dropped when a change was begun and not finished.
  // The store's lock goes after that.
  ~StoreTransaction();

  const OwnershipIndex& index() const { return index_; }
  // Before the first change: a new generation, so that the indexes other
  // processes keep go stale even if this one is killed half-way.
  base::Status begin();
  // The change of the package folder `folder` is done: its lists are final.
  void finish(const std::string& folder);

 private:
  StoreTransaction(FolderLock lock, std::filesystem::path installed_dir);

  FolderLock lock_;
  std::filesystem::path installed_dir_;
  OwnershipIndex index_;
  std::string generation_;
  bool begun_ = false;
  bool finished_ = false;
};

}  // namespace tolvane::package
