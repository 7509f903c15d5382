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
#include "base/program_name.h"

namespace tolvane::home {

// The home directory: `TOLVANE_HOME` as given (even empty or relative), else
// `HOME`/.tolvane, else the password database's home/.tolvane. Fails with an
// I/O error of kind not-found, "Home directory not found".
base::Result<std::filesystem::path> home_dir();

// The folder of the core's own shared files in the home's `share`.
inline constexpr std::string_view CORE_SHARE_FOLDER = base::CORE_FOLDER;

// The home directory's folders, every name spelled here once. Built on one
// look-up of the home directory (or on a home given to a command); only
// computes paths.
class Layout {
 public:
  explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}
  // The layout of `home_dir()`.
  static base::Result<Layout> find();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / BIN; }
  std::filesystem::path lib() const { return root_ / LIB; }
  std::filesystem::path logs() const { return root_ / LOGS; }
  std::filesystem::path config() const { return root_ / CONFIG; }
  std::filesystem::path tmp() const { return root_ / TMP; }
  std::filesystem::path cache() const { return root_ / CACHE; }
  std::filesystem::path installed() const { return root_ / INSTALLED; }
  std::filesystem::path proxy_utils() const { return root_ / PROXY_UTILS; }
  std::filesystem::path share(std::string_view name) const { return root_ / SHARE / name; }
  // The marker whose presence locks the home directory.
  std::filesystem::path lock_marker() const { return root_ / LOCK_MARKER; }

  // Where the core itself lies in the home: its executable, the folder of
  // its module libraries and the folder of its shared files.
  std::filesystem::path core_executable() const { return bin() / base::PROGRAM_NAME; }
  std::filesystem::path core_modules() const { return lib() / base::PROGRAM_NAME; }
  std::filesystem::path core_share() const { return share(CORE_SHARE_FOLDER); }

  // Whether `name`, the first component of a path below the home, is one of
  // what the home keeps for itself: the records of installed packages, the
  // configuration, temporary files, caches, logs and the lock marker. No
  // package's file lies there.
  static bool keeps_for_itself(std::string_view name);

 private:
  static constexpr std::string_view BIN = "bin";
  static constexpr std::string_view LIB = "lib";
  static constexpr std::string_view LOGS = "logs";
  static constexpr std::string_view CONFIG = "config";
  static constexpr std::string_view TMP = "tmp";
  static constexpr std::string_view CACHE = "cache";
  static constexpr std::string_view INSTALLED = "installed";
  static constexpr std::string_view PROXY_UTILS = "proxy_utils";
  static constexpr std::string_view SHARE = "share";
  static constexpr std::string_view LOCK_MARKER = "locked";

  std::filesystem::path root_;
};

// The home directory joined with "bin". A home directory that cannot be
// found ends the run with an internal error.
std::filesystem::path bin_dir();

// The home directory joined with "share" and `name`.
base::Result<std::filesystem::path> share_dir(std::string_view name);

// The home directory joined with one of its other folders.
base::Result<std::filesystem::path> logs_dir();
base::Result<std::filesystem::path> tmp_dir();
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
