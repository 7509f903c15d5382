// SHA-256's functions: calls into the digest part, whose library
// (libcrypto) is opened by the first digest of a run, not when the package
// module loads.

#include <optional>

#include "digest/part.h"
#include "digest/sha256.h"
#include "module/part_front.h"

namespace tolvane::digest {

struct Sha256::Context {
  const DigestPart* part = nullptr;
  impl::Sha256State* state = nullptr;
  // Why the digest library could not be opened; `hex` returns it.
  std::optional<base::Error> unavailable;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (auto table = module::part_table<DigestPart>()) {
    ctx_->part = *table;
    ctx_->state = ctx_->part->sha256_begin();
  } else {
    ctx_->unavailable = table.error();
    failed_ = true;
  }
}

Sha256::~Sha256() {
  if (ctx_->state != nullptr) ctx_->part->sha256_end(ctx_->state);
}

void Sha256::update(const void* data, std::size_t size) {
  if (!failed_) ctx_->part->sha256_update(ctx_->state, data, size);
}

base::Result<std::string> Sha256::hex() {
  if (ctx_->unavailable) return base::fail(*ctx_->unavailable);
  return ctx_->part->sha256_hex(ctx_->state);
}

base::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  return module::call_part<&DigestPart::sha256_file_hex>(path);
}

}  // namespace tolvane::digest
