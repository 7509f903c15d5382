#pragma once

// Reading a tar archive (gzip-compressed or not) as it arrives, entry by
// entry, from a source that hands out bytes in pieces. Only one read buffer
// and the current entry's header are held, so memory stays bounded whatever
// the archive's size.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace tolvane::archive {

// Fills the buffer with the next bytes of the archive and returns how many
// it wrote; 0 only at the end.
using PullSource = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

enum class EntryKind { Regular, Directory, Other };

// The content of the entry being visited.
class EntryContent {
 public:
  virtual ~EntryContent() = default;
  // Up to `buffer.size()` bytes of the entry; 0 at its end. A sparse entry,
  // or one whose data falls short of its declared size, fails with an
  // INVALID_ENTRY error (archive/archive.h) instead.
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
};

struct StreamEntry {
  // The entry's path as UTF-8, exactly as stored; none when it is not UTF-8.
  std::optional<std::string> path;
  EntryKind kind = EntryKind::Other;
};

// Calls `visit` for every entry in archive order. A failing visit ends the
// reading with its error; a failing source ends it with the source's error;
// a broken archive with the reader's I/O error (a damaged header is passed
// over only when the reader gets past it).
base::Status read_tar_stream(const PullSource& source,
                             const std::function<base::Status(const StreamEntry& entry, EntryContent& content)>& visit);

}  // namespace tolvane::archive
