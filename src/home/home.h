#pragma once

// The home directory that holds everything the program keeps, the paths of
// its folders, and its lock marker. Nothing here creates anything on disk;
// every call looks the home directory up again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::home {

// The home directory: `TOLVANE_HOME` as given (even empty or relative), else
// `HOME`/.tolvane, else the password database's home/.tolvane. Fails with an
// I/O error of kind not-found, "Home directory not found".
base::Result<std::filesystem::path> home_dir();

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
