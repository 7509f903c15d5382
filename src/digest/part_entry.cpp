// The digest library's entry point: the table over the SHA-256 of libcrypto.

#include "digest/part.h"
#include "digest/sha256.h"

namespace tolvane::digest {
namespace {

const DigestPart PART{
    .sha256_begin = []() -> void* { return new Sha256(); },
    .sha256_update = [](void* state, const void* data,
                        std::size_t size) { static_cast<Sha256*>(state)->update(data, size); },
    .sha256_hex = [](void* state) { return static_cast<Sha256*>(state)->hex(); },
    .sha256_end = [](void* state) { delete static_cast<Sha256*>(state); },
    .sha256_file_hex = &sha256_file_hex,
};

}  // namespace
}  // namespace tolvane::digest

extern "C" __attribute__((visibility("default"))) const void* tolvane_digest_module_api() {
  return &tolvane::digest::PART;
}
