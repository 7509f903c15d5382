// Failures inside the digest library must come back as errors, never as a
// digest. This test program puts its own EVP_DigestUpdate and
// EVP_DigestFinal_ex in front of the library's (the executable's definitions
// win over the shared library's) and makes them fail on request.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>

#include "digest/sha256.h"

namespace {
bool g_fail_update = false;
bool g_fail_final = false;

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  static auto real = next<int (*)(EVP_MD_CTX*, const void*, size_t)>("EVP_DigestUpdate");
  return g_fail_update ? 0 : real(ctx, data, count);
}

extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  static auto real = next<int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex");
  return g_fail_final ? 0 : real(ctx, md, size);
}

namespace tolvane::digest {
namespace {

TEST(Sha256Fault, FailedUpdateOrFinalIsAnError) {
  char path[] = "/tmp/tolvane-digest-fault-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);

  EXPECT_EQ(sha256_file_hex(path).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (bool* flag : {&g_fail_update, &g_fail_final}) {
    *flag = true;
    auto digest = sha256_file_hex(path);
    *flag = false;
    EXPECT_FALSE(digest) << (digest ? *digest : "");
  }
  ::unlink(path);
}

// A failure of the hash on the background thread, or of its final step,
// comes back from hex() as an error.
TEST(Sha256Fault, FailedBackgroundUpdateOrFinalIsAnError) {
  const std::string piece(3 << 20, 'x');
  for (bool* flag : {&g_fail_update, &g_fail_final}) {
    BackgroundSha256 digest;
    *flag = true;
    digest.update(piece.data(), piece.size());
    auto hex = digest.hex();
    *flag = false;
    EXPECT_FALSE(hex) << (hex ? *hex : "");
  }
}

}  // namespace
}  // namespace tolvane::digest
