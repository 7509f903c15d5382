#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::base {

// Creates a folder and its missing parents (`mode`, 0777 unless given,
// before the umask); an existing folder is fine, anything else in its place
// is the error of the failed creation ("File exists" for a file).
Status create_dir_all(const std::filesystem::path& dir, mode_t mode = 0777);

// The permission bits of `mode` that an installed file or folder may carry:
// never group or other write (nor the set-user-ID, set-group-ID or sticky
// bits), whatever an archive says, so that no other user can replace what
// was installed.
constexpr mode_t installed_mode(mode_t mode) { return mode & 0755; }

// The I/O error with the path it concerns: "<message>: <path>" (its kind
// kept), so that the user learns which file failed. An error without an
// errno is returned as it is.
Error with_path(const Error& error, const std::filesystem::path& path);
// `with_path` when the error is a full descriptor table (EMFILE, ENFILE),
// the error unchanged otherwise: for readers whose other failures keep the
// system's own message, their callers saying which file it was about, and
// a full table is no fault of that file.
Error with_path_if_out_of_descriptors(const Error& error, const std::filesystem::path& path);

// The absolute path with every symbolic link, "." and ".." resolved
// (realpath); the error when a component does not exist.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// `real_path` of the folder `dir`, kept by the process and resolved again
// only when the path leads to another folder than before: a look (one
// stat) in place of a resolution, for the folders that every package of a
// run is placed in. Errors as `real_path`'s, or the look's.
Result<std::filesystem::path> real_path_of_folder(const std::filesystem::path& dir);

// The path the kernel gives for the running executable (/proc/self/exe),
// read once per process; the error of that read.
Result<std::filesystem::path> executable_link();

// The running executable's path with every link resolved, as
// std::filesystem::canonical("/proc/self/exe") gives it: the kernel's path
// is already resolved, so only one that is not a live absolute path (the
// file was removed, or lies outside the process's root) is looked at further,
// and fails as there.
Result<std::filesystem::path> executable_path();

// The path with its parent folders resolved (as `real_path` does) and its
// final name kept, so that a symbolic link stands for itself, never for
// what it points to. EINVAL when the path has no final name (empty, "."
// or ".."); the parent's error when it cannot be resolved.
Result<std::filesystem::path> real_parent(const std::filesystem::path& path);

// The same with the parent resolved by `resolve` (a cache of resolved
// folders, say).
template <typename Resolve>
Result<std::filesystem::path> real_parent(const std::filesystem::path& path, Resolve&& resolve) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(Error::io(EINVAL, "path has no file name"));
  Result<std::filesystem::path> parent =
      resolve(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (!parent) return fail(parent.error());
  return *parent / name;
}

// The entries of one folder but "." and "..", read one at a time as they
// are asked for, in the folder's own order: the one walk of a folder, which
// `for_each_dir_entry` wraps for callers that only need the names.
class DirEntries {
 public:
  struct Entry {
    // Valid until the next call of `next`.
    std::string_view name;
    // The kind of file the folder records (dirent's d_type: DT_DIR, DT_REG,
    // DT_LNK, ...), which spares a stat; DT_UNKNOWN where the file system
    // does not say, and only a stat tells.
    unsigned char type;
  };

  // The error of opening the folder.
  static Result<DirEntries> open(const std::filesystem::path& dir);
  // The folder open as `dir`, read through that descriptor itself, which
  // stays the caller's (the walk moves its position in the folder).
  static Result<DirEntries> open_at(int dir);

  DirEntries(DirEntries&& other) noexcept;
  DirEntries& operator=(DirEntries&& other) noexcept;
  DirEntries(const DirEntries&) = delete;
  DirEntries& operator=(const DirEntries&) = delete;
  ~DirEntries();

  // The next entry; none at the end of the folder or once a read failed.
  std::optional<Entry> next();
  // The error of the read that ended the entries, if one did.
  Status status() const;
  // The folder's descriptor, for *at calls on its entries.
  int fd() const { return fd_; }

 private:
  DirEntries(UniqueFd owned, int fd);
  // Read with getdents64 straight from the descriptor: a listing of a
  // borrowed one needs no copy of it (nor the stat a C library's listing
  // makes).
  UniqueFd owned_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

// Calls `visit` with the name of every entry of the folder `dir` but "."
// and "..", in the folder's own order, until it returns false. The error of
// opening or reading the folder (what was visited before a read error
// stays visited).
Status for_each_dir_entry(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& visit);

// Whether the folder `dir` holds nothing but "." and ".."; the error of
// opening or reading it.
Result<bool> folder_is_empty(const std::filesystem::path& dir);

// `inner` begins with every component of `outer` (compared component by
// component, as text: resolve both first where links matter). A path is
// within itself.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A path as messages show it: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// A debug-quoted path: in double quotes, with quotes and backslashes escaped
// and bytes that are not UTF-8 replaced.
std::string quoted_path(const std::filesystem::path& path);

// The I/O error with the path it concerns, debug-quoted: "<message> at path
// \"<path>\"" (its kind kept).
Error at_path(const Error& io, const std::filesystem::path& path);

}  // namespace tolvane::base
