#pragma once

// Who owns what in the home directory. The installed `files` lists are the
// only record of it: a path belongs to the package whose list names it.
// Paths are compared as text, absolute and normalised ("." and ".." taken
// away), the way the store computes the paths of a package's files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "package/file_list.h"

namespace tolvane::package {

// The file next to an installed `files` list that marks a commit of the
// package as unfinished. It lists every path that the package may own until
// the commit ends (the old list's and the new one's), and the package
// counts as needing to be installed again while it is there.
inline constexpr std::string_view UNFINISHED_COMMIT_FILE = "files.pending";

class OwnershipIndex {
 public:
  // Reads the list of every package folder in `installed_dir` (any
  // platform), and the unfinished-commit list where there is one. A list
  // that cannot be read owns nothing.
  static OwnershipIndex read(const std::filesystem::path& installed_dir);

  // The package (by the name of its folder in `installed_dir`) other than
  // `except` whose `files` list names `path`.
  std::optional<std::string> owner_of(const std::filesystem::path& path, std::string_view except) const;

  // Every package folder and every folder that holds a file named by a list
  // or an unfinished-commit list: where a killed run may have staged files.
  std::vector<std::filesystem::path> folders() const;

 private:
  // By the path's text: hashing beats comparing paths component by
  // component when every install looks at every installed list.
  std::unordered_map<std::string, std::vector<std::string>> owners_;
  std::unordered_set<std::string> folders_;
};

// The package name of an installed package folder's name: the folder name
// without the running platform's text; the folder name itself otherwise.
std::string package_of_folder(std::string_view folder_name);

// Removes what runs that were killed outright left in the home directory:
// temporary folders in <home>/tmp and staged files in the folders of
// `index`, where the process named in them no longer runs. Done once per
// process; later calls return at once.
void sweep_abandoned_once(const std::filesystem::path& home, const OwnershipIndex& index);

}  // namespace tolvane::package
