#pragma once

// Staged files: a file is written under a hidden name in its destination's
// own folder and put in place with one rename, so a reader (or a process
// killed half-way) sees the old file or the new one, whole, and never writes
// through a symbolic link standing at the destination.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::base {

// The prefix of staged names, followed by the writing process's id, a hyphen
// and six random characters (base/maker_name.h). No package folder or
// command name starts with a dot, so nothing enumerates or runs a staged
// file.
inline constexpr std::string_view STAGED_PREFIX = ".tolvane-staged-";

class StagedFile {
 public:
  // A new, empty staged file next to `destination` with exactly the
  // permission bits `mode` (not reduced by the umask; only the nine
  // permission bits are kept).
  static Result<StagedFile> create(const std::filesystem::path& destination, mode_t mode);
  // The same with `mode` (0666 unless given) reduced by the umask, as for
  // files the program writes itself.
  static Result<StagedFile> create_default(const std::filesystem::path& destination, mode_t mode = 0666);

  // Moves the existing file `source` to a staged name next to
  // `destination` (one rename, no copy). Fails with the rename's error, for
  // example EXDEV when the two lie on different file systems; `source` is
  // then untouched.
  static Result<StagedFile> adopt(const std::filesystem::path& source, const std::filesystem::path& destination);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // An uncommitted staged file is removed.
  ~StagedFile();

  std::filesystem::path staged_path() const { return staged_text(); }
  // The same as text.
  std::string staged_text() const;
  std::filesystem::path destination() const { return destination_; }
  // Open for writing after `create`; -1 after `adopt`.
  int fd() const { return fd_.get(); }

  Status write(std::string_view bytes);
  // Copies `size` bytes from the start of `source_fd` in the kernel
  // (copy_file_range; plain reads and writes from where it stopped, when it
  // refuses from the start or part way). Fails when the source ends early
  // or the staged file does not then end at `size`.
  Status copy_from(int source_fd, std::uint64_t size);
  // Sets the permission bits exactly (nine bits; the umask does not apply).
  Status set_mode(mode_t mode);
  // Starts writing the content to the disk without waiting for it, so that
  // a later `sync` of many files finds most of it done (and the file
  // system allocates their blocks together). Only while the file is open.
  void start_writeback();
  // Forces the content to the disk.
  Status sync();
  // Closes the file once it is written (commit closes it too); keeps the
  // staged file for `commit`.
  Status close();
  // Renames the staged file over the destination. Afterwards nothing is
  // left to remove.
  Status commit();

 private:
  StagedFile(std::string destination, std::string name, UniqueFd fd)
      : destination_(std::move(destination)), name_(std::move(name)), fd_(std::move(fd)) {}
  void discard();

  // The destination as text and the staged file's name beside it: a run
  // stages a file for every file of a package, and a std::filesystem::path
  // keeps its parsed components besides its text.
  std::string destination_;
  std::string name_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Forces the files to the disk, side by side (as many at once as the
// descriptor budget allows); the position of the first that failed and its
// error, which names the file. On a journalled file system each fsync of a
// file whose change is already committed still waits for a flush of the
// device: one after another the calls cost a flush each, side by side they
// share them. `path_of` gives the path of each of the `count` files; it is
// called from several threads at once.
std::optional<std::pair<std::size_t, Error>> sync_files(std::size_t count,
                                                         const std::function<std::string(std::size_t)>& path_of);

// The names of the staged files in `dir` (the prefix, a process id, a
// hyphen and six random characters); none when it cannot be read. Whether
// their writers still run is the caller's to tell, by a lock they hold: a
// process id alone says nothing across pid namespaces.
std::vector<std::string> staged_file_names(const std::filesystem::path& dir);

}  // namespace tolvane::base
