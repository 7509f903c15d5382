#pragma once

// The home directory that holds everything the program keeps, the paths of
// its folders, and its lock marker. Nothing here creates anything on disk;
// every call looks the home directory up again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tolvane::home {

// The home directory: `TOLVANE_HOME` as given (even empty or relative), else
// `HOME`/.tolvane, else the password database's home/.tolvane. Fails with an
// I/O error of kind not-found, "Home directory not found".
base::Result<std::filesystem::path> home_dir();

// The home directory's folders, every name spelled here once. Built on one
// look-up of the home directory (or on a home given to a command); only
// computes paths.
class Layout {
 public:
  explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}
  // The layout of `home_dir()`.
  static base::Result<Layout> find();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path lib() const { return root_ / "lib"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path cache() const { return root_ / "cache"; }
  std::filesystem::path installed() const { return root_ / "installed"; }
  std::filesystem::path proxy_utils() const { return root_ / "proxy_utils"; }
  std::filesystem::path share(std::string_view name) const { return root_ / "share" / std::string(name); }
  // The marker whose presence locks the home directory.
  std::filesystem::path lock_marker() const { return root_ / "locked"; }

 private:
  std::filesystem::path root_;
};

// The home directory joined with "bin". A home directory that cannot be
// found ends the run with an internal error.
std::filesystem::path bin_dir();

// The home directory joined with "share" and `name`.
base::Result<std::filesystem::path> share_dir(std::string_view name);

// The home directory joined with one of its other folders.
base::Result<std::filesystem::path> lib_dir();
base::Result<std::filesystem::path> logs_dir();
base::Result<std::filesystem::path> config_dir();
base::Result<std::filesystem::path> tmp_dir();
base::Result<std::filesystem::path> cache_dir();
base::Result<std::filesystem::path> installed_dir();
base::Result<std::filesystem::path> proxy_utils_dir();

// The home directory is locked: its marker "locked" exists.
struct Locked {
  std::filesystem::path root;
  std::filesystem::path lock_file;

  // "The Tolvane home directory '<root>' is locked. ..."
  std::string message() const;
  // Locked { root: "..", lock_file: ".." }
  std::string debug() const;
  // The error value (variant "Locked", no cause) that commands return.
  base::Error to_error() const;
};

// A `Locked` value when the marker exists (a file, a folder, or a symbolic
// link to an existing target); nothing otherwise, whatever the reason.
std::optional<Locked> check_home_locked(const std::filesystem::path& home);

}  // namespace tolvane::home
