#include "registry/mirror.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::registry {
namespace {

std::string bytes_up_to(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..n-1) check
// the shared core; SipHash-1-3 only takes fewer rounds.
TEST(SipHash, ReferenceVectorsOfTheTwoFourVariant) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, bytes_up_to(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeWithTheZeroKeyDiffersFromTwoFour) {
  EXPECT_EQ(siphash13_zero_key("abc"), siphash(1, 3, 0, 0, "abc"));
  EXPECT_NE(siphash13_zero_key("abc"), siphash(2, 4, 0, 0, "abc"));
  EXPECT_NE(siphash13_zero_key(std::string(8, 'a')), siphash13_zero_key(std::string(9, 'a')));
}

}  // namespace
}  // namespace tolvane::registry
