#pragma once

// The tar reader: unpacks a gzip-compressed tar archive into a folder with
// our own rules for every entry.
//
// Unpacking rules: entries are applied in archive order, directory entries
// last (highest path first); a leading "/" and "." components are dropped;
// entries with a ".." component are skipped; nothing is created, changed
// or re-dated outside the folder: no symbolic link is ever followed, not
// one unpacked earlier on an entry's way, nor one that took a folder's
// place before its mode is applied, and an entry (or a hard link's target)
// whose way passes a link is refused ("trying to unpack outside of
// destination path: {entry}"); devices, FIFOs and sockets are not created;
// missing parent folders are created; an existing file, link or empty
// folder in an entry's place is replaced, never written through; the
// permission bits are applied without the umask but never with group or
// other write, nor the set-user-ID, set-group-ID or sticky bits
// (`base::installed_mode`), and every folder keeps owner read, write and
// search, so that what it holds can be read, moved and removed;
// modification times are applied (unless `Metadata::file_modes` says
// otherwise); owners and extended attributes are not.
// A file's content is exactly the bytes the archive holds for it: a sparse
// entry, or one that declares more bytes than follow it, is refused with
// an INVALID_ENTRY error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "archive/stream.h"
#include "base/error.h"

namespace tolvane::archive {

inline constexpr std::size_t READ_BUFFER_SIZE = 32 * 1024;

// The variant of the refusal of an entry whose content is not plain bytes
// (a sparse entry, or one whose declared size its data does not back); its
// message names the entry's path in the archive.
inline constexpr std::string_view INVALID_ENTRY = "InvalidEntry";

// Told of every regular file an unpack writes, as it writes it: the bytes
// of one file go to `begin`, `update`... and `end` in turn, `end` only once
// the file is whole (its mode and time applied, still open as `fd`). A file
// that fails midway ends the unpack, so every `end` stands for a file that
// is in the folder as told.
class FileObserver {
 public:
  virtual ~FileObserver() = default;
  virtual void begin(int fd) = 0;
  virtual void update(int fd, const void* data, std::size_t size) = 0;
  virtual void end(int fd) = 0;
  // Told of every link the unpack makes, symbolic or hard (a hard link
  // may be one to a symbolic link).
  virtual void link_made() {}
};

// What an unpack counts for every entry it places, besides a file's
// content: a name, an inode, a folder's first block.
inline constexpr std::uint64_t ENTRY_COST = 4096;

// Asked before an unpack writes more: `total` is what it will then have
// put on disk (ENTRY_COST for every entry placed, and a file's content
// bytes). A failure ends the unpack with that error as it stands. It may
// take its time: the unpack waits, the file it writes held open.
using WriteGate = std::function<base::Status(std::uint64_t total)>;

// How much of its entries' metadata an unpack applies.
enum class Metadata {
  // Every file's and folder's mode, and every entry's modification time.
  all,
  // Files' modes only: a folder keeps the mode it is made with (0755 under
  // the umask) and an entry the time it is written. For an unpack whose
  // files are moved on as new and whose folders are thrown away: it spares
  // a change of nearly every inode it makes.
  file_modes,
};

// Unpacks the gzip-compressed tar archive read from `fd` (through a 32 KiB
// buffer) into the existing folder `dest`. Errors: "invalid gzip header"
// for input that is not gzip, the decoder's and reader's errors (a damaged
// header included), INVALID_ENTRY, and "failed to unpack `{entry}`" over the
// I/O error of one entry. Messages name an entry by its path below `dest`
// (which may be a temporary folder, gone when they are read). `observer`,
// when given, sees every regular file.
base::Status unpack_tar_gz(int fd, const std::filesystem::path& dest, FileObserver* observer = nullptr);

// The same with the archive's bytes pulled from `source` as they arrive
// (archive/stream.h); a failing source ends the unpack with its error.
// `gate`, when given, is asked before each entry and each block is written.
base::Status unpack_tar_gz_from(const PullSource& source, const std::filesystem::path& dest,
                                FileObserver* observer = nullptr, const WriteGate& gate = {},
                                Metadata metadata = Metadata::all);

}  // namespace tolvane::archive
