#include "base/descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace tolvane::base {

namespace {

// Far above what any share needs: a limit of a million descriptors does
// not make a commit of half a million packages sensible, and the shares
// stay small numbers.
constexpr std::uint64_t LIMIT_CEILING = 1 << 20;

}  // namespace

DescriptorShares descriptor_shares(std::uint64_t limit) {
  const std::uint64_t rest = limit > RESERVED_DESCRIPTORS ? std::min(limit, LIMIT_CEILING) - RESERVED_DESCRIPTORS : 0;
  const std::uint64_t request_slots = std::max<std::uint64_t>(rest * 3 / 8 / DESCRIPTORS_PER_REQUEST_SLOT, 1);
  const std::uint64_t sync_helpers = std::max<std::uint64_t>(rest / 16, 1);
  const std::uint64_t taken = request_slots * DESCRIPTORS_PER_REQUEST_SLOT + sync_helpers;
  const std::uint64_t folder_locks = std::min(rest / 2, rest > taken ? rest - taken : 0);
  return {
      .folder_locks = static_cast<std::size_t>(std::max<std::uint64_t>(folder_locks, 1)),
      .request_slots = static_cast<std::size_t>(request_slots),
      .sync_helpers = static_cast<std::size_t>(sync_helpers),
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
