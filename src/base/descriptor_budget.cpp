#include "base/descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace tolvane::base {

namespace {

// What one request slot may hold at once (see the header).
constexpr std::uint64_t DESCRIPTORS_PER_REQUEST_SLOT = 6;

// Far above what any share needs: a limit of a million descriptors does
// not make a commit of half a million packages sensible, and the shares
// stay small numbers.
constexpr std::uint64_t LIMIT_CEILING = 1 << 20;

}  // namespace

DescriptorShares descriptor_shares(std::uint64_t limit) {
  const std::uint64_t rest = limit > RESERVED_DESCRIPTORS ? std::min(limit, LIMIT_CEILING) - RESERVED_DESCRIPTORS : 0;
  auto at_least_one = [](std::uint64_t n) { return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1)); };
  return {
      .folder_locks = at_least_one(rest / 2),
      .request_slots = at_least_one(rest * 3 / 8 / DESCRIPTORS_PER_REQUEST_SLOT),
      .sync_helpers = at_least_one(rest / 16),
  };
}

std::uint64_t descriptor_limit() {
  static const std::uint64_t limit = [] {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return LIMIT_CEILING;
    return std::min<std::uint64_t>(rl.rlim_cur, LIMIT_CEILING);
  }();
  return limit;
}

const DescriptorShares& run_descriptor_shares() {
  static const DescriptorShares shares = descriptor_shares(descriptor_limit());
  return shares;
}

int descriptors_ran_out() {
  // The root folder is always there, and a path descriptor reads nothing.
  const UniqueFd probe(::open("/", O_PATH | O_CLOEXEC));
  if (probe.valid()) return 0;
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

}  // namespace tolvane::base
