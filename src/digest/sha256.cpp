#include "digest/part.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fd.h"

namespace tolvane::digest::impl {

struct Sha256State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool failed = false;
};

namespace {

// Fetched once: EVP_sha256() looks the implementation up in the providers
// again at every initialisation, which costs more than hashing a small
// file. Kept for the life of the process.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256State* sha256_begin() {
  auto state = std::make_unique<Sha256State>();
  // Only an exhausted allocator fails here; nothing can go on then.
  if (!state->md || EVP_DigestInit_ex(state->md.get(), sha256_md(), nullptr) != 1) std::abort();
  return state.release();
}

void sha256_update(Sha256State* state, const void* data, std::size_t size) {
  if (!state->failed && EVP_DigestUpdate(state->md.get(), data, size) != 1) state->failed = true;
}

base::Result<std::string> sha256_hex(Sha256State* state) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (state->failed || EVP_DigestFinal_ex(state->md.get(), md, &len) != 1) {
    return base::fail("Failed to compute SHA-256");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[md[i] >> 4]);
    out.push_back(HEX[md[i] & 0xF]);
  }
  return out;
}

void sha256_end(Sha256State* state) { delete state; }

base::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::io(errno));
  const base::UniqueFd closer(fd);

  const std::unique_ptr<Sha256State, decltype(&sha256_end)> digest(sha256_begin(), &sha256_end);
  // Reads of 64 KiB keep the digest at the speed of the hash itself: few
  // system calls, and the chunk still sits in the CPU cache when it is
  // hashed (1 MiB chunks measured slower). Memory stays fixed.
  constexpr std::size_t BUFFER_SIZE = 1 << 16;
  std::vector<unsigned char> buffer(BUFFER_SIZE);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::io(errno));
    }
    if (n == 0) break;
    sha256_update(digest.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  return sha256_hex(digest.get());
}

}  // namespace tolvane::digest::impl
