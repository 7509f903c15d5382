#pragma once

// Who owns what in the home directory. The installed `files` lists are the
// only record of it: a path belongs to the package whose list names it (or
// whose pending or removal list does, while its change is unfinished).
// Paths are compared as text, absolute and normalised ("." and ".." taken
// away), the way the store computes the paths of a package's files.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "home/home.h"
#include "package/file_list.h"
#include "package/store_snapshot.h"

namespace tolvane::package {

// Who owns which path by the store's lists as a snapshot holds them
// (package/store_snapshot.h): a view of its folders' lists, taking in and
// forgetting a folder as the snapshot's folders change.
class OwnershipIndex {
 public:
  OwnershipIndex() = default;
  OwnershipIndex(const OwnershipIndex&) = delete;
  OwnershipIndex& operator=(const OwnershipIndex&) = delete;

  // Takes in what the folder's lists name (its list, pending and removal
  // lists), or forgets it. The folder must stay as it is while it is in.
  void add(const FolderRecord& folder);
  void remove(const FolderRecord& folder);

  // The package folder whose lists name `path`, but for those `skip`
  // (given a folder's name) leaves out; of several the first by name.
  std::optional<std::string> owner(std::string_view path,
                                   const std::function<bool(std::string_view folder)>& skip) const;
  // Whether any list names `path`.
  bool listed(std::string_view path) const { return owners_.contains(path); }
  // Whether the lists of the package folder `folder` name `path`.
  bool listed_by(std::string_view path, std::string_view folder) const;

  // A package folder, neither `own_folder` nor in `left_out`, whose lists
  // name a path below `folder`. Goes through every listed path: only for
  // the rare folder standing where a package puts a file.
  std::optional<std::string> owner_under(const std::filesystem::path& folder, std::string_view own_folder,
                                         const std::unordered_set<std::string_view>& left_out) const;

 private:
  // By the path's text: hashing beats comparing paths component by
  // component when every install looks at every installed list. Nearly
  // every path has one owner.
  std::unordered_multimap<std::string_view, const FolderRecord*> owners_;
};

// Who owns a path, as the index says, with the packages a batch has planned
// so far counted as if they had been committed alone before: each owns
// what its new list names and no longer what its installed lists name. A
// view: the index is not copied, and the planned lists are the batch's own,
// which must outlive the view and stay as they are.
class Ownership {
 public:
  explicit Ownership(const OwnershipIndex& index) : index_(index) {}

  // The package folder other than `own_folder` that owns `path`.
  std::optional<std::string> owner_of(const std::filesystem::path& path, std::string_view own_folder) const;

  // A package folder other than `own_folder` (and than those planned,
  // whose new lists name files, not folders) that owns a path below
  // `folder`.
  std::optional<std::string> owner_under(const std::filesystem::path& folder, std::string_view own_folder) const;

  // The package folder `folder` is planned to own `entries` from now on.
  void plan(const std::string& folder, const std::vector<FileListEntry>& entries);
  // Whether the package folder `folder` is planned to own `path`.
  bool planned_by(const std::string& path, std::string_view folder) const;

 private:
  const OwnershipIndex& index_;
  // Path text to planned folder, both the batch's strings.
  std::unordered_map<std::string_view, std::string_view> planned_paths_;
  std::unordered_set<std::string_view> planned_folders_;
};

// The conflicts check of one destination of a package whose folder is
// `own_folder`, in the resolved home: a file that another package owns
// there ("FileOfAnotherPackage"), a file of another package where this one
// needs a folder (the same), or a folder holding another package's files
// where this one puts a file ("FolderOfAnotherPackage").
base::Status conflict_at(const std::filesystem::path& destination, const home::Layout& home, const Ownership& owners,
                         std::string_view own_folder);

// Whether `destination` is one of the core's own files (its executable, its
// module libraries, its shared files). They belong to the core's package
// whether or not an installed list names them: a home laid out by the
// build system's install has the core and no record of it.
bool core_path(const std::filesystem::path& destination, const home::Layout& home);

}  // namespace tolvane::package
