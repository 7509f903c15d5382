#pragma once

// The tar reader: unpacks a gzip-compressed tar archive into a folder with
// our own rules for every entry, and reads an archive held in memory entry
// by entry.
//
// Unpacking rules: entries are applied in archive order, directory entries
// last (highest path first); a leading "/" and "." components are dropped;
// entries with a ".." component are skipped; nothing is created outside the
// folder, also not through a symbolic link or a hard link unpacked earlier
// ("trying to unpack outside of destination path: {}"); devices, FIFOs and
// sockets are not created; missing parent folders are created; an existing
// file, link or empty folder in an entry's place is replaced, never written
// through; the nine permission bits are applied exactly (no umask, never
// the set-user-ID, set-group-ID or sticky bits); modification times are
// applied; owners and extended attributes are not.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::archive {

inline constexpr std::size_t READ_BUFFER_SIZE = 32 * 1024;

// Unpacks the gzip-compressed tar archive read from `fd` (through a 32 KiB
// buffer) into the existing folder `dest`. Errors: "invalid gzip header"
// for input that is not gzip, the decoder's and reader's errors, and
// "failed to unpack `{path}`" over the I/O error of one entry.
base::Status unpack_tar_gz(int fd, const std::filesystem::path& dest);

// Calls `visit` with the path and content of every regular file of the tar
// archive `bytes` (gzip-compressed or not), in archive order. A failing
// visit ends the reading with its error.
base::Status read_tar_in_memory(std::string_view bytes,
                                const std::function<base::Status(std::string_view path, std::string_view content)>& visit);

}  // namespace tolvane::archive
