// The time format again, with the formatting code built under the
// undefined-behaviour sanitizer (any finding ends the test): time stamps at
// the ends of the 64-bit range must be refused without an overflow.

#include <gtest/gtest.h>

#include <cstdint>

#include "logging/format.h"

namespace tolvane::logging {
namespace {

TEST(LogTimeSanitized, ExtremeTimeStampsAreRefusedWithoutOverflow) {
  for (std::int64_t micros : {INT64_MIN, INT64_MIN + 1, INT64_MIN + 86'400'000'000 - 1, INT64_MAX, INT64_MAX - 1}) {
    EXPECT_FALSE(format_log_time(micros)) << micros;
  }
  EXPECT_EQ(format_log_time(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_log_time(-86'400'000'000), "1969-12-31T00:00:00.000Z");
}

}  // namespace
}  // namespace tolvane::logging
