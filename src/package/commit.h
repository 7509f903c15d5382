#pragma once

// The commit: verified, unpacked packages put in place in the home
// directory. A run of packages goes through these steps, in this order:
//   prepare  what needs nothing but the unpacked package (its folder's
//            name, its manifest's entry), every package of the run;
//   lock     every package folder's lock, in the lock order of
//            package/store_lock.h; then the store's transaction opens
//            (package/store_transaction.h): the run's change of the home
//            is begun where its command began none (its sweep then runs
//            under the folders' locks), the store's lock taken, who owns
//            what read;
//   plan and stage, one package after another:
//     plan   where each file goes; a file that another installed package
//            (or a package planned before in the run) lists refuses the
//            package before anything of it is written; after the first
//            package's plan the store gets its new generation;
//     stage  the package's pending list, then every file and the new list
//            moved or copied next to its destination under a hidden name;
//   sync     every staged file and pending list of the run on the disk, in
//            one step for the whole run;
//   rename   per package: the payload outside `bin`, then `bin`, then the
//            manifest, and the installed list `files` last;
//   remove   per package: the files that only its previous installation
//            named (package/removal.h); then its pending list goes.
// docs/store.md says why each step is where it is.

#include <cstddef>
#include <expected>
#include <span>

#include "base/error.h"
#include "package/store_run.h"
#include "package/tarball.h"

namespace tolvane::package {

// A package of `install_unpacked_packages` that failed: its position and
// error.
struct BatchInstallFailure {
  std::size_t index;
  base::Error error;
};

// Installs verified packages in order (changes of the store in the
// command's run `run`, package/store_run.h) with the outcome of installing
// them one after another, as one commit where their folders differ (a package
// whose folder is already in the run starts the next run). A package that
// fails ends the run with its failure: those before it are installed,
// those after it are not touched. A termination request that comes before
// a run's first rename into place installs none of that run; one that
// comes later lets the run complete and starts no other. Fails with a
// package-impl error ("ParsePlatformInManifest", "ManifestNotInFileList",
// "FileOfAnotherPackage", "FolderOfAnotherPackage", "FileOfTheCore",
// "FileList", "Io") or "Interrupted".
std::expected<void, BatchInstallFailure> install_unpacked_packages(StoreRun& run,
                                                                   std::span<UnpackedPackage* const> packages);

// One package, replacing an installed package of the same name and
// platform.
base::Status install_unpacked_package(StoreRun& run, UnpackedPackage& unpacked);

}  // namespace tolvane::package
