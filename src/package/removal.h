#pragma once

// Taking installed files away: after a commit, the files that only the
// package's previous installation named; on uninstall, a whole package.
// Either way never anything outside the home directory, never a folder,
// never a file that another installed package lists (`Ownership::owner_of`
// decides, the "Keeping" lines of the log tell). A file is first renamed
// into a temporary folder of <home>/tmp and unlinked there; one on another
// file system is unlinked in place.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tempdir.h"
#include "package/file_list.h"
#include "package/installed.h"
#include "package/ownership.h"

namespace tolvane::package {

// The stale files of the packages of one commit, removed once their new
// lists are in place. The temporary folder is made once, when first needed.
class StaleFileRemoval {
 public:
  // `home` resolved, as the lists' paths are.
  explicit StaleFileRemoval(std::filesystem::path home) : home_(std::move(home)) {}

  // Removes what `old_paths` names and `new_entries` does not, unless
  // another package owns it. False when files were left for want of a
  // temporary folder: the package's pending list must then stay, so that a
  // later run takes them away.
  bool remove(const Ownership& owners, const std::string& own_folder, const std::set<std::filesystem::path>& old_paths,
              const std::vector<FileListEntry>& new_entries);

 private:
  std::filesystem::path home_;
  std::optional<base::TempDir> trash_;
  bool trash_failed_ = false;
};

// Removes the package under its folder's lock and the store's, as its list
// reads once the locks are held: the listed files and those its pending
// list names, the manifest after them, then the list and the pending list,
// then the package's folder when it is empty. Fails with an
// installed-package error ("Io", "FileList", or "PackageNotInstalled" when
// the list went meanwhile).
base::Status remove_installed_package(InstalledPackage package);

}  // namespace tolvane::package
