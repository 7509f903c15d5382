#pragma once

// Opening a path beneath a folder so that nothing outside the folder is ever
// reached, whatever links stand on the way: what an archive unpacked, or a
// package lists, is opened through this, never by a path resolved later.

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::base {

// How the links on the way are taken.
enum class BeneathLinks {
  // Followed while they stay beneath the folder: an absolute link, or one
  // whose ".." climbs out, is EXDEV.
  WithinFolder,
  // Never followed: a link anywhere on the way, the last component
  // included, is ELOOP (also with O_PATH, which would open a last link as
  // itself).
  Refused,
};

// Opens `relative` beneath the folder open as `dir` with `flags` (O_CLOEXEC
// is added). A ".." above the folder or an absolute path is EXDEV, a /proc
// link ELOOP. The kernel resolves it in one call (openat2) where it can;
// where it lacks that call, the path is walked one component at a time to
// the same effect. The error is the I/O error of the open.
Result<UniqueFd> open_beneath(int dir, const std::filesystem::path& relative, int flags, BeneathLinks links);

namespace detail {
// The walk one component at a time, on its own (tests compare it with the
// kernel's resolution).
Result<UniqueFd> open_beneath_by_walking(int dir, const std::filesystem::path& relative, int flags,
                                         BeneathLinks links);
}  // namespace detail

}  // namespace tolvane::base
