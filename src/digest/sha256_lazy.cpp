// SHA-256 in the package module: the digest library (libcrypto) is opened
// on the first digest, not when the module loads.

#include <optional>

#include "digest/part.h"
#include "digest/sha256.h"
#include "module/parts.h"

namespace tolvane::digest {
namespace {

base::Result<const DigestPart*> part() { return module::module_part_table<DigestPart>(module::Part::Digest); }

}  // namespace

struct Sha256::Context {
  const DigestPart* part = nullptr;
  void* state = nullptr;
  // Why the digest library could not be opened; `hex` returns it.
  std::optional<base::Error> unavailable;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (auto table = part()) {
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
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->sha256_file_hex(path);
}

}  // namespace tolvane::digest
