// The digest part's entry point: SHA-256 on libcrypto.

#include "digest/part.h"
#include "module/part_entry.h"

namespace {

const tolvane::digest::DigestPart PART{
    .sha256_begin = &tolvane::digest::impl::sha256_begin,
    .sha256_update = &tolvane::digest::impl::sha256_update,
    .sha256_hex = &tolvane::digest::impl::sha256_hex,
    .sha256_end = &tolvane::digest::impl::sha256_end,
    .sha256_file_hex = &tolvane::digest::impl::sha256_file_hex,
};

}  // namespace

TOLVANE_MODULE_TABLE(PART)
