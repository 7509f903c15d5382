#pragma once

// What runs of this program that ended without tidying up (killed outright)
// left in the home: their folders in <home>/tmp and the files they staged
// next to the files of an unfinished commit or removal. A run shows that it
// is alive by its lock file in <home>/tmp (`base::RunLock`), never by its
// process number alone; only what a run of this program made is taken, and
// never a path that an installed list names.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::package {

// A folder outside the home that a command writes in (an offline source),
// and the prefix of the names its runs give what they make there, followed
// by their process numbers (`base::name_by_this_process`). The path is the
// folder's resolved one, so that every run names it alike.
struct FolderOutsideHome {
  std::filesystem::path dir;
  std::string prefix;
};

// Begins a run that may change the home, once per process: takes the run's
// lock and sweeps what ended runs left. Every command that may change the
// home calls it before anything else it does there, also when it then
// finds nothing to do. A lock that cannot be taken is an error; the sweep
// itself only tidies up, and its failures are ignored. The run notes the
// folders `outside` in its lock, and the sweep takes from them what ended
// runs that noted them made there; a run already begun only notes them.
base::Status begin_changing_run(const std::filesystem::path& home,
                                const std::vector<FolderOutsideHome>& outside = {});

// Notes a folder where this run is about to stage files (see
// `base::RunLock::note_folder`); without a run begun, nothing.
void note_staging_folder(const std::filesystem::path& folder);

// Ends the run begun here (its lock file goes); the next `begin_changing_run`
// begins a new one.
void end_changing_run();

}  // namespace tolvane::package
