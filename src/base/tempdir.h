#pragma once

// Temporary folders. A temporary folder belongs to the value that created
// it and goes away, with everything in it, when that value is discarded.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

// The system's temporary folder: `TMPDIR` when set (a relative value taken
// from the current working folder, an empty one meaning that folder), else
// "/tmp".
Result<std::filesystem::path> system_temp_dir();

class TempDir {
 public:
  // A new folder in `parent` named `prefix`, a hyphen, this process's id, a
  // hyphen and six random characters (so that a later run can tell a folder
  // whose maker was killed, see base/maker_name.h), made alone with mode
  // 0700 so that no other local user can change what is put in it. A taken
  // name draws another; after 65,536 attempts the error is "too many
  // temporary files exist". Errors read "<io error> at path \"<path
  // tried>\"" and keep the I/O error's kind. A relative parent is made
  // absolute against the current working folder.
  static Result<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix = ".tmp");
  // The same in `system_temp_dir()`.
  static Result<TempDir> create(std::string_view prefix = ".tmp");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tolvane::base
