#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvane::registry {

// A whole file's bytes; the system's I/O error on failure.
base::Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tolvane::registry
