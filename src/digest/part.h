#pragma once

// The digest library's table (module/parts.h): libcrypto is mapped only by
// a run that hashes something.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvane::digest {

struct DigestPart {
  // A running SHA-256 (never null: only an exhausted allocator fails).
  void* (*sha256_begin)();
  void (*sha256_update)(void* state, const void* data, std::size_t size);
  base::Result<std::string> (*sha256_hex)(void* state);
  void (*sha256_end)(void* state);
  base::Result<std::string> (*sha256_file_hex)(const std::filesystem::path& path);
};

}  // namespace tolvane::digest
