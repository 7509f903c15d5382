#pragma once

// Reading a gzip-compressed tar archive as it arrives (from a download, for
// example), entry by entry, without holding the archive: only one buffer of
// the compressed input and one of an entry's content are in memory at a time.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tolvane::archive {

// Gives up to `buffer.size()` bytes; 0 only at the end.
using ChunkSource = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// Calls `visit` for every entry of the archive that `input` delivers, in
// archive order, with the entry's path as stored (raw bytes) and a source
// of its content (empty for entries other than regular files). Content that
// `visit` leaves unread is skipped. A failing visit ends the reading with
// its error; a failing `input` with the input's own error; a damaged
// archive with the reader's error.
base::Status read_tar_gz_stream(const ChunkSource& input,
                                const std::function<base::Status(std::string_view path, const ChunkSource& content)>& visit);

}  // namespace tolvane::archive
