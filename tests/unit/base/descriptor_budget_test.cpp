#include "base/descriptor_budget.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tolvane::base {
namespace {

// Every descriptor the shares allow, held at once, with the reserve.
std::uint64_t held_at_most(const DescriptorShares& shares) {
  return RESERVED_DESCRIPTORS + shares.folder_locks + shares.request_slots * DESCRIPTORS_PER_REQUEST_SLOT +
         shares.sync_helpers;
}

TEST(DescriptorBudget, EverythingTheSharesAllowFitsTheLimit) {
  // From the smallest limit where one of each fits past the reserve.
  const std::uint64_t smallest = RESERVED_DESCRIPTORS + 1 + DESCRIPTORS_PER_REQUEST_SLOT + 1;
  for (std::uint64_t limit = smallest; limit <= 70'000; limit += limit < 5000 ? 1 : 997) {
    EXPECT_LE(held_at_most(descriptor_shares(limit)), limit) << limit;
  }
}

TEST(DescriptorBudget, AMoreGenerousLimitNeverShrinksAShare) {
  DescriptorShares before = descriptor_shares(0);
  for (std::uint64_t limit = 1; limit <= 5000; ++limit) {
    const DescriptorShares now = descriptor_shares(limit);
    EXPECT_GE(now.folder_locks, before.folder_locks) << limit;
    EXPECT_GE(now.request_slots, before.request_slots) << limit;
    EXPECT_GE(now.sync_helpers, before.sync_helpers) << limit;
    before = now;
  }
}

TEST(DescriptorBudget, LowLimitsLeaveOneOfEachAndTheUsualOneTakesNothingAway) {
  struct Case {
    std::uint64_t limit;
    std::size_t min_locks, max_locks, min_slots, max_slots, min_helpers, max_helpers;
  };
  const Case cases[] = {
      // Below the reserve: one of each, whatever fails then says so.
      {0, 1, 1, 1, 1, 1, 1},
      {16, 1, 1, 1, 1, 1, 1},
      // A small limit: a commit of a few packages, one request at a time.
      {32, 2, 8, 1, 1, 1, 1},
      // The usual soft limit: commits of hundreds of packages, eight
      // requests (the index's maximum) and eight sync helpers.
      {1024, 256, 512, 8, 1024, 8, 1024},
      // No limit at all reads as a generous one, not as overflowing shares.
      {RLIM_INFINITY, 1024, 1 << 20, 8, 1 << 20, 8, 1 << 20},
  };
  for (const Case& c : cases) {
    const DescriptorShares shares = descriptor_shares(c.limit);
    EXPECT_GE(shares.folder_locks, c.min_locks) << c.limit;
    EXPECT_LE(shares.folder_locks, c.max_locks) << c.limit;
    EXPECT_GE(shares.request_slots, c.min_slots) << c.limit;
    EXPECT_LE(shares.request_slots, c.max_slots) << c.limit;
    EXPECT_GE(shares.sync_helpers, c.min_helpers) << c.limit;
    EXPECT_LE(shares.sync_helpers, c.max_helpers) << c.limit;
  }
}

// Lowers this process's limit and opens descriptors until none is left;
// the last one opened, or -1 when the table did not fill up so.
int fill_descriptor_table() {
  const rlimit low{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return -1;
  int last = -1;
  for (int fd; (fd = ::open("/", O_PATH | O_CLOEXEC)) >= 0;) last = fd;
  return errno == EMFILE ? last : -1;
}

TEST(DescriptorBudgetDeathTest, AFullDescriptorTableIsToldFromAFreeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (descriptors_ran_out() != 0) std::_Exit(2);
        const int last = fill_descriptor_table();
        if (last < 0) std::_Exit(3);
        if (descriptors_ran_out() != EMFILE) std::_Exit(4);
        ::close(last);
        std::_Exit(descriptors_ran_out() == 0 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::base
