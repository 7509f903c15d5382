#pragma once

// What runs of this program that ended without tidying up (killed outright)
// left in the home: their folders in <home>/tmp and the files they staged
// next to the files of an unfinished commit or removal. A run shows that it
// is alive by its lock file in <home>/tmp (`base::RunLock`), never by its
// process number alone; only what a run of this program made is taken, and
// never a path that an installed list names. The run that sweeps is
// package/store_run.h.

#include <filesystem>
#include <string>
#include <vector>

#include "package/store_snapshot.h"

namespace tolvane::package {

// A folder outside the home that a command writes in (an offline source),
// and the prefix of the names its runs give what they make there, followed
// by their process numbers (`base::name_by_this_process`). The path is the
// folder's resolved one, so that every run names it alike.
struct FolderOutsideHome {
  std::filesystem::path dir;
  std::string prefix;
};

// Takes away what ended runs left in the resolved home `home`, whose store
// `store` holds as it stands, and, of the folders `outside`, what ended
// runs that noted them made there. Failures are ignored: the sweep only
// tidies up.
void sweep_ended_runs(const std::filesystem::path& home, const StoreSnapshot& store,
                      const std::vector<FolderOutsideHome>& outside);

}  // namespace tolvane::package
