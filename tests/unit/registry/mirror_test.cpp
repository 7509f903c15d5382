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

// Values of SipHash-1-3 with the zero key computed outside this code (the
// interpreter's string hash with hashing randomisation off uses exactly
// this function). The first is the name part of a cache folder: the path
// count as a little-endian 64-bit word, then "/artifactory", "a" and "b",
// each followed by 0xFF. The others (bytes 00, 01, ...) cover tails of one
// to seven bytes and whole words.
TEST(SipHash, OneThreeWithTheZeroKeyMatchesIndependentValues) {
  std::string cache_name("\x03\0\0\0\0\0\0\0", 8);
  cache_name += "/artifactory\xFF"
                "a\xFF"
                "b\xFF";
  EXPECT_EQ(siphash13_zero_key(cache_name), 664698327905639534ULL);
  const std::pair<int, std::uint64_t> prefixes[] = {
      {1, 7541581120933061747ULL},  {7, 3389392686435873370ULL},  {8, 16921169381604339434ULL},
      {9, 8471974163824919394ULL},  {15, 17514137373579004394ULL}, {16, 9904005486622393783ULL},
  };
  for (const auto& [length, expected] : prefixes) EXPECT_EQ(siphash13_zero_key(bytes_up_to(length)), expected) << length;
}

}  // namespace
}  // namespace tolvane::registry
