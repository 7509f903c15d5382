#pragma once

// The names and paths of the package store. Every installed package has a
// folder "<name>-<platform>" in <home>/installed holding:
//   `files`          its list, naming every installed file: the package is
//                    installed exactly when its folder holds one;
//   `manifest.json`  the installed copy of its manifest;
//   `files.pending`  its pending list, only while a change of it is
//                    unfinished: every path the package may own until the
//                    change ends (the old list's and the new one's);
//   `files.removing` its removal list, only while its removal is
//                    unfinished: the list, moved to this name before the
//                    first file goes.
// Beside the package folders, the store's generation file (see
// package/store_transaction.h). docs/store.md tells the whole story.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace tolvane::package {

// The log targets of installing and of removing files.
inline constexpr std::string_view INSTALL_LOG_TARGET = "tolvane_package::package_impl";
inline constexpr std::string_view REMOVE_LOG_TARGET = "tolvane_package::installed_package";

inline constexpr std::string_view FILE_LIST_FILE = "files";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
// The pending list of a package folder; the package counts as needing to
// be installed again while it is there.
inline constexpr std::string_view PENDING_LIST_FILE = "files.pending";
// The removal list of a package folder: the package counts as not
// installed while it is there, and an install or a removal of the package
// finishes the change.
inline constexpr std::string_view REMOVAL_LIST_FILE = "files.removing";
// In <home>/installed, rewritten by every change of the store. Not hidden
// (hidden names in the home are staged files and leftovers) and never a
// package: package folders are named "<name>-<platform>" and are folders.
inline constexpr std::string_view STORE_GENERATION_FILE = "generation";

// The files of one package folder.
struct PackageFolder {
  std::filesystem::path dir;

  std::filesystem::path list() const { return dir / FILE_LIST_FILE; }
  std::filesystem::path manifest() const { return dir / MANIFEST_FILE; }
  std::filesystem::path pending_list() const { return dir / PENDING_LIST_FILE; }
  std::filesystem::path removal_list() const { return dir / REMOVAL_LIST_FILE; }
};

// "<name>-<platform text>".
std::string package_folder_name(std::string_view name, const platform::Platform& platform);

// <home>/installed/<name>-<platform text>; only computes the path.
base::Result<std::filesystem::path> installed_package_dir(std::string_view name, const platform::Platform& platform);
// The same joined with `files`.
base::Result<std::filesystem::path> installed_file_list_path(std::string_view name,
                                                            const platform::Platform& platform);

// The package name of an installed package folder's name: the folder name
// without the running platform's text; the folder name itself otherwise.
std::string package_of_folder(std::string_view folder_name);

}  // namespace tolvane::package
