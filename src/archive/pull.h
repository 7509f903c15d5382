#pragma once

// The source of a pulled archive behind libarchive's read callback, shared
// by the unpacker and the stream reader (both in the archive part).

#include <archive.h>

#include <optional>
#include <vector>

#include "archive/stream.h"
#include "base/error.h"

namespace tolvane::archive {

struct Pull {
  const PullSource* source;
  std::vector<char> buffer;
  std::optional<base::Error> error;  // the source's own failure
};

// libarchive's read callback over a `Pull` (its client data): the next
// bytes of the source into the buffer; a failing source is recorded and
// reported to libarchive as EIO.
la_ssize_t pull_callback(struct archive* a, void* data, const void** out);

}  // namespace tolvane::archive
