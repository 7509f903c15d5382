/*
 * Checks two number helpers: one reads a length from text into an unsigned 64-bit value, the other
 * turns a done count and a total into a whole percentage.
 */
#include <gtest/gtest.h>

#include "registry/artifactory.h"

namespace tolvane::registry {
namespace {

TEST(ContentLength, DigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_content_length("1000"), 1000U);
  EXPECT_EQ(parse_content_length("+1000"), 1000U);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ULL);
  // The entry ending in 1616 is one above the 64-bit maximum accepted just before, so it must fail
  // rather than wrap to 0.
  for (const char* bad : {"", "+", "1,000", "-5", " 1", "1 ", "0x10", "18446744073709551616", "++1"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

TEST(DownloadPercent, SinglePrecisionTruncatedAndSaturated) {
  EXPECT_EQ(download_percent(300, 1000), 30U);
  EXPECT_EQ(download_percent(600, 1000), 60U);
  EXPECT_EQ(download_percent(1000, 1000), 100U);
  EXPECT_EQ(download_percent(9, 1000), 0U);
  EXPECT_EQ(download_percent(2000, 1000), 200U);
  // Dividing by a zero total saturates to the largest 32-bit value.
  EXPECT_EQ(download_percent(1, 0), 4294967295U);
}

}  // namespace
}  // namespace tolvane::registry
