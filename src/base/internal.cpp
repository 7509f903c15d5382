#include "base/internal.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace tolvane::base {
namespace {
void (*g_hook)() = nullptr;
std::atomic<bool> g_ending{false};
}  // namespace

void on_internal_error(void (*hook)()) { g_hook = hook; }

void internal_error(std::string_view message) {
  // A second thread failing at the same time must not print twice.
  if (!g_ending.exchange(true)) {
    if (g_hook != nullptr) g_hook();
    std::string line(message);
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(INTERNAL_ERROR_EXIT_STATUS);
  }
  for (;;) ::pause();
}

}  // namespace tolvane::base
