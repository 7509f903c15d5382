#pragma once

// The digest part's table (module/part.h): libcrypto is mapped only by a
// run that hashes something.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvane::digest {

// The implementation in the part's library (sha256.cpp), reached through
// the table by the functions of sha256.h.
namespace impl {
// A running SHA-256: begun (never null: only an exhausted allocator fails),
// fed, its digest taken once (as `Sha256::hex`), and ended.
struct Sha256State;
Sha256State* sha256_begin();
void sha256_update(Sha256State* state, const void* data, std::size_t size);
base::Result<std::string> sha256_hex(Sha256State* state);
void sha256_end(Sha256State* state);
base::Result<std::string> sha256_file_hex(const std::filesystem::path& path);
}  // namespace impl

struct DigestPart {
  decltype(&impl::sha256_begin) sha256_begin;
  decltype(&impl::sha256_update) sha256_update;
  decltype(&impl::sha256_hex) sha256_hex;
  decltype(&impl::sha256_end) sha256_end;
  decltype(&impl::sha256_file_hex) sha256_file_hex;
};

}  // namespace tolvane::digest
