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

#include "base/error.h"
#include "package/file_list.h"

namespace tolvane::package {

// The file next to an installed `files` list that marks a commit of the
// package as unfinished. It lists every path that the package may own until
// the commit ends (the old list's and the new one's), and the package
// counts as needing to be installed again while it is there.
inline constexpr std::string_view UNFINISHED_COMMIT_FILE = "files.pending";
// The list of a package being removed: its `files` list, moved to this name
// before the first file goes. The package counts as not installed while it
// is there, and a removal or install of the package finishes the change.
inline constexpr std::string_view UNFINISHED_REMOVAL_FILE = "files.removing";

// An installed `files` list (or unfinished-commit list) as text paths; none
// when it is missing or cannot be read (the latter logged).
std::vector<FileListEntry> read_installed_list_if_present(const std::filesystem::path& list);

class OwnershipIndex {
 public:
  // Reads the list of every package folder in `installed_dir` (any
  // platform), and the unfinished-commit list where there is one. A list
  // that cannot be read owns nothing.
  static OwnershipIndex read(const std::filesystem::path& installed_dir);

  // The package (by the name of its folder in `installed_dir`) other than
  // `except` whose `files` list names `path`.
  std::optional<std::string> owner_of(const std::filesystem::path& path, std::string_view except) const;
  // The same with several folders left out.
  std::optional<std::string> owner_of(const std::filesystem::path& path,
                                      const std::unordered_set<std::string>& except) const;

  // A package, not in `except`, whose list names a path below `folder`.
  // Goes through every listed path: only for the rare folder that stands
  // where a package puts a file.
  std::optional<std::string> owner_under(const std::filesystem::path& folder,
                                         const std::unordered_set<std::string>& except) const;

  // Every package folder and every folder that holds a file named by a list
  // or an unfinished-commit list: where a killed run may have staged files.
  std::vector<std::filesystem::path> folders() const;

  // Takes the lists of the package folder `name` in `installed_dir` as they
  // are now in place of those read before (none when the folder is gone).
  void reread_folder(const std::filesystem::path& installed_dir, const std::string& name);

 private:
  void add_folder(const std::filesystem::path& installed_dir, const std::string& name);

  // By the path's text: hashing beats comparing paths component by
  // component when every install looks at every installed list.
  std::unordered_map<std::string, std::vector<std::string>> owners_;
  // What each folder's list named, so that one folder can be read again.
  std::unordered_map<std::string, std::vector<std::string>> listed_;
  std::unordered_set<std::string> folders_;
};

// The file in the installed folder that every change of the store, by any
// process, rewrites under the store's lock before it changes anything: a
// random token, so that a process that kept an index can tell whether
// another one changed the store since. Not hidden (hidden names in the home
// are staged files and leftovers) and never a package: package folders are
// named "<name>-<platform>" and are folders.
inline constexpr std::string_view STORE_GENERATION_FILE = "generation";

// While one lives (a built-in command's run), the ownership index of a
// change of the store is kept for this process's next change and used
// again while the store's generation is still the one this process read or
// wrote; a change of this process takes its package's lists into it. Without
// one every change reads every list (a list edited by hand, without a new
// generation, is then seen by the next change). One process changes the
// store from one thread.
class StoreSession {
 public:
  StoreSession();
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;
  ~StoreSession();
};

// The ownership side of one change of the store (an install or removal of
// one package), made while the store's lock is held.
class StoreChange {
 public:
  // The index of the store as it stands: the kept one when the generation
  // says nothing changed since, else every list read.
  static StoreChange open(const std::filesystem::path& installed_dir);

  StoreChange(StoreChange&& other) noexcept;
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;
  StoreChange& operator=(StoreChange&&) = delete;
  // Hands the index back to the session: as read when nothing was begun,
  // as `finish` left it; dropped when a change was begun and not finished.
  ~StoreChange();

  const OwnershipIndex& index() const { return index_; }
  // Before the first change: a new generation, so that the indexes other
  // processes keep go stale even if this one is killed half-way.
  base::Status begin();
  // The change of the package folder `folder` is done: its lists are final.
  void finish(const std::string& folder);

 private:
  StoreChange() = default;
  std::filesystem::path installed_dir_;
  OwnershipIndex index_;
  std::string generation_;
  bool begun_ = false;
  bool finished_ = false;
};

// The package name of an installed package folder's name: the folder name
// without the running platform's text; the folder name itself otherwise.
std::string package_of_folder(std::string_view folder_name);

}  // namespace tolvane::package
