#pragma once

// Taking installed files away: after a commit, the files that only the
// package's previous installation named; on uninstall, a whole package.
// Either way a listed path is removed where install put it: one that lies
// inside the home as text, through the links the user made in the home (as
// install wrote through them). Never a path that leaves the home as text,
// never what the home keeps for itself (`home::Layout::keeps_for_itself`)
// but the package's own manifest, never the core's files (`core_path`) but
// from the core's own list (a warning names such a line of a list;
// a line in `tmp` is a file of the package root outside `data`, listed
// where the unpack had it and gone with it: only the log tells of it),
// never a folder, never a file that another
// installed package lists (`Ownership::owner_of` decides, the "Keeping"
// lines of the log tell). A file is first renamed into a temporary folder
// of <home>/tmp and unlinked there; one on another file system is unlinked
// in place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tempdir.h"
#include "package/file_list.h"
#include "package/installed.h"
#include "package/notices.h"
#include "package/ownership.h"
#include "package/store_paths.h"
#include "package/store_run.h"
#include "platform/platform.h"

namespace tolvane::package {

// The stale files of the packages of one commit, removed once their new
// lists are in place. The temporary folder is made once, when first needed.
class StaleFileRemoval {
 public:
  // `home` resolved, as the lists' paths are; the warnings go to
  // `notices`.
  StaleFileRemoval(std::filesystem::path home, const StoreNotices& notices)
      : home_(std::move(home)), notices_(notices) {}

  // Removes what the old lists name and the new one does not, unless
  // another package owns it; `owners` has the package planned with its new
  // list, `folder` is the package's folder as the lists name paths (links
  // kept). The entries that could not be removed (a warning names each):
  // they stay the package's, for its next change to take away. None when
  // nothing could be removed for want of a temporary folder: the package's
  // pending list must then stay as it is.
  std::optional<std::vector<FileListEntry>> remove(const Ownership& owners, const PackageFolder& folder,
                                                   std::string_view package, FileListParts old_lists);

 private:
  std::filesystem::path home_;
  const StoreNotices& notices_;
  std::optional<base::TempDir> trash_;
  bool trash_failed_ = false;
};

// Removes the package of that name and platform as a change of its own in
// the run,
// under its folder's lock and the store's: its list moves to the removal
// name first, durably (from then on the package counts as not installed,
// and a removal or an install of it finishes the change); then the
// commands, the rest of what its lists name (a pending list's paths too),
// the manifest, the lists, and the folder when empty. A package with only
// a pending list (a first install cut off before its list) or only a
// removal list is removed the same way. Fails with an installed-package
// error ("Io", "FileList", or "PackageNotInstalled" when the folder holds
// none of these lists).
base::Status remove_package(StoreRun& run, std::string_view name, const platform::Platform& platform);

// `remove_package` of the package's name and platform.
base::Status remove_installed_package(StoreRun& run, InstalledPackage package);

}  // namespace tolvane::package
