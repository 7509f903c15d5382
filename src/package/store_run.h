#pragma once

// One run of a command against the home's package store, as a value: the
// command's entry makes it once and hands it to everything that asks what
// is installed or changes the store. It holds:
//   the home directory resolved, as the store's lists name paths;
//   the snapshot of the store (package/store_snapshot.h) kept for the run's
//     next question and change, used again while the store's generation is
//     still the one this run read (under the store's lock) or wrote; a
//     change of this run writes what it leaves into it
//     (package/store_transaction.h);
//   once the run begins to change the home, its lock file in <home>/tmp
//     (base/run_lock.h), which notes the folders where it stages files and
//     goes when the run ends;
//   where the store's notices go (package/notices.h).
// A run changes one home from one thread. Each run of the store reads it
// anew when it first asks (a list edited by hand without a new generation
// is seen by the next run, not by one that has read the store already):
// another process, or a test that stands for one, makes a run of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/run_lock.h"
#include "package/notices.h"
#include "package/store_snapshot.h"
#include "package/sweep.h"

namespace tolvane::package {

class StoreRun {
 public:
  explicit StoreRun(StoreNotices notices = StoreNotices());
  StoreRun(const StoreRun&) = delete;
  StoreRun& operator=(const StoreRun&) = delete;
  // Ends the run: its lock file goes.
  ~StoreRun();

  const StoreNotices& notices() const { return notices_; }

  // The home directory (`home::home_dir`) resolved, as the store's lists
  // name paths: worked out once. The error of finding or resolving it.
  base::Result<std::filesystem::path> resolved_home();

  // Begins the run's change of the home `home` (as given), once: makes its
  // `tmp`, takes the run's lock there and sweeps what ended runs left
  // (package/sweep.h). Every command that may change the home calls it
  // before anything else it does there, also when it then finds nothing to
  // do. A lock that cannot be taken is an error; the sweep only tidies up,
  // and its failures are ignored. The run notes the folders `outside` in its
  // lock, and the sweep takes from them what ended runs that noted them
  // made there; a run already begun only notes them. A run begun in one home
  // and asked to change another ends the program with an internal error.
  base::Status begin_changing(const std::filesystem::path& home, const std::vector<FolderOutsideHome>& outside = {});

  // Notes a folder where the run is about to stage files (see
  // `base::RunLock::note_folder`), once; before the run has begun to change
  // the home, nothing.
  void note_staging_folder(const std::filesystem::path& folder);

  // The store of the resolved home `home` as it stands, for a question
  // asked outside a change: the kept snapshot while the generation vouches
  // for it, else read anew (under the store's lock when no other process
  // holds it; one read while another holds it is read again at the next
  // question).
  std::shared_ptr<StoreSnapshot> current_snapshot(const std::filesystem::path& home);
  // The snapshot the run read or kept last, without asking the generation
  // again: for a question that follows another at once (a package's
  // manifest after its list), answered as one read would answer both. None
  // while a change holds it.
  std::shared_ptr<StoreSnapshot> last_snapshot() const { return kept_; }

 private:
  friend class StoreTransaction;

  // The kept snapshot of the store in `installed_dir` when its generation
  // is still `generation`; none otherwise.
  std::shared_ptr<StoreSnapshot> vouched(const std::filesystem::path& installed_dir,
                                         const std::string& generation) const;
  static std::shared_ptr<StoreSnapshot> read_snapshot(const std::filesystem::path& installed_dir,
                                                      std::string generation, bool under_lock);

  StoreNotices notices_;
  // The home as given, and resolved.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> resolved_home_;
  std::shared_ptr<StoreSnapshot> kept_;
  std::optional<base::RunLock> lock_;
  // The resolved home the run changes, once begun.
  std::filesystem::path changing_;
  std::unordered_set<std::string> noted_;
};

}  // namespace tolvane::package
