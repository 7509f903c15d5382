#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvane::digest {

// SHA-256 of the whole file (symbolic links followed), as 64 lowercase
// hexadecimal digits. Open and read errors are returned unchanged.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tolvane::digest
