#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvane::registry {

// The most bytes of one metadata file of a folder index (`config.json`,
// `index.json`, a version file), as of one metadata answer of a server.
inline constexpr std::size_t MAX_METADATA_FILE = 10 * 1024 * 1024;

// A whole file's bytes, at most `limit` of them. The file is opened
// without blocking and must be a regular file: a FIFO, a device or a link
// to one is refused instead of waited on or read without end. Fails with
// the system's I/O error, or one naming the file.
base::Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit = MAX_METADATA_FILE);

}  // namespace tolvane::registry
