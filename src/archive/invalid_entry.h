#pragma once

// The refusals of an entry whose content is not plain bytes, shared by the
// unpacker and the stream reader (both in the archive part).

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tolvane::archive {

// "Entry is a sparse file: {path}": an entry with a map of blocks and
// holes, or whose blocks do not follow one another.
base::Error sparse_entry(std::string_view path);

// "Entry declares more bytes than the archive holds: {path} ({declared}
// declared, {held} held)".
base::Error unbacked_entry(std::string_view path, std::int64_t declared, std::int64_t held);
// "Entry path is longer than the system allows (4096 bytes): {path}": a
// path no file call could take, given where it would be unpacked.
base::Error overlong_entry(std::string_view path);

}  // namespace tolvane::archive
