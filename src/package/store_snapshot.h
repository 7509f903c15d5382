#pragma once

// What the package store holds, read once: every package folder of
// <home>/installed with what its lists name and, when first asked for, its
// installed manifest. One snapshot answers a command's questions (what is
// installed, what its sweep may take, who owns what) for as long as it is
// current: it is read under the store's lock, and a change by any process
// writes a new generation (below), after which it is read again. The changes of this process write what they leave into it.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "package/file_list.h"
#include "package/manifest.h"
#include "package/store_paths.h"

namespace tolvane::package {

class OwnershipIndex;

// One list of a package folder as read (links followed), its paths joined
// to the folder as text (`read_file_list_lexical`).
struct ListRead {
  enum class State {
    Missing,     // nothing of that name
    Read,        // a regular file, read
    Unreadable,  // something else, or a file that cannot be read
  };
  State state = State::Missing;
  // Something of that name is there and is a regular file.
  bool regular = false;
  // What it names; none unless read.
  std::vector<FileListEntry> entries;
  // Why it cannot be read (a list error: "Io" or "Serialization").
  std::optional<base::Error> error;
  // It could not be opened for want of descriptors: not a fault of the list.
  bool out_of_descriptors = false;

  bool present() const { return state != State::Missing; }
};

// One package folder "<name>-<platform>" as read.
struct FolderRecord {
  std::string name;
  ListRead list;
  ListRead pending;
  ListRead removal;
  // Read when first asked for (`StoreSnapshot::manifest`).
  mutable std::optional<base::Result<Manifest>> manifest;

  // The lists that claim paths for the package: its list, then its pending
  // and its removal list.
  std::array<std::span<const FileListEntry>, 3> claimed() const { return {list.entries, pending.entries, removal.entries}; }
};

class StoreSnapshot {
 public:
  // Reads every package folder (a folder not hidden) of `installed_dir`, a
  // resolved home's `installed`. A store that is not there is empty.
  static StoreSnapshot read(std::filesystem::path installed_dir);

  StoreSnapshot(StoreSnapshot&&) noexcept;
  StoreSnapshot& operator=(StoreSnapshot&&) noexcept;
  ~StoreSnapshot();

  const std::filesystem::path& installed_dir() const { return installed_dir_; }
  // Why the store could not be read whole: its folder could not be listed,
  // or a list could not be opened for want of descriptors. Nothing may be
  // judged by such a snapshot (a list missing from it owns nothing).
  const std::optional<base::Error>& listing_error() const { return listing_error_; }
  // Every package folder, in the order the store's folder listed them.
  const std::vector<const FolderRecord*>& folders() const { return order_; }
  // The package folder of that name; none when the store holds none.
  const FolderRecord* folder(std::string_view name) const;
  // The paths of the folder's files.
  PackageFolder paths(const FolderRecord& folder) const { return PackageFolder{installed_dir_ / folder.name}; }
  // The folder's installed manifest, read when first asked for: the error
  // of `read_manifest_file` when it cannot be read.
  const base::Result<Manifest>& manifest(const FolderRecord& folder) const;
  // Who owns what by these lists, made when first asked for and kept in
  // step with them.
  const OwnershipIndex& index() const;

  // The generation of the store this snapshot is of, and whether it was
  // read under the store's lock (by this process): only then does that
  // generation vouch for it.
  const std::string& generation() const { return generation_; }
  bool under_lock() const { return under_lock_; }
  void set_generation(std::string generation, bool under_lock);

  // This process changed the package folder `name`: it is read again
  // (and forgotten when it is gone).
  void reread(const std::string& name);
  // ... or taken as `folder` says, what this process just left there.
  void update(FolderRecord folder);

 private:
  StoreSnapshot() = default;
  void put(FolderRecord folder);

  std::filesystem::path installed_dir_;
  std::optional<base::Error> listing_error_;
  // By name; node addresses stay put, the order and the index point at them.
  std::map<std::string, FolderRecord, std::less<>> records_;
  std::vector<const FolderRecord*> order_;
  mutable std::unique_ptr<OwnershipIndex> index_;
  std::string generation_;
  bool under_lock_ = false;
};

// The store's generation: a file in <home>/installed that every change, by
// any process, rewrites with a random token under the store's lock before
// it changes anything, so that a process that kept a snapshot can tell
// whether another one changed the store since. Empty when there is none
// yet (or a torn one, which a crash leaves before its change wrote
// anything).
std::string read_store_generation(const std::filesystem::path& installed_dir);
// A new token, written in place: one torn by a crash only makes every kept
// snapshot stale, as it must be.
base::Result<std::string> write_store_generation(const std::filesystem::path& installed_dir);

}  // namespace tolvane::package
