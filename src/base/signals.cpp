/*
 * Keeps the signals given a non-default action as bits of one atomic word, which is turned back
 * into a signal set on request.
 */
#include "base/signals.h"

#include <atomic>
#include <cstdint>

namespace tolvane::base {
namespace {

// Bit n - 1 stands for signal n (1..64).
std::atomic<std::uint64_t> changed{0};

}  // namespace

int set_signal_action(int sig, const struct sigaction& action) {
  if (action.sa_handler != SIG_DFL && sig >= 1 && sig <= 64) {
    // Set before the call, so a signal whose sigaction fails is recorded too; signal 15 sets bit
    // 14.
    changed.fetch_or(std::uint64_t{1} << (sig - 1), std::memory_order_relaxed);
  }
  return ::sigaction(sig, &action, nullptr);
}

sigset_t changed_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  const std::uint64_t bits = changed.load(std::memory_order_relaxed);
  for (int sig = 1; sig <= 64; ++sig) {
    if ((bits & (std::uint64_t{1} << (sig - 1))) != 0) ::sigaddset(&set, sig);
  }
  return set;
}

}  // namespace tolvane::base
