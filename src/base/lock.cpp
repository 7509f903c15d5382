#include "base/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/interrupt.h"

namespace tolvane::base {

Status lock_exclusive(int fd, std::chrono::milliseconds patience, const std::function<void(pid_t)>& on_long_wait) {
  // Tried without blocking until the patience runs out, so the notice can
  // come while the lock is still taken.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      if (auto go_on = check_interrupted(); !go_on) return go_on;
      continue;
    }
    if (errno != EWOULDBLOCK) return fail(Error::io(errno));
    if (auto go_on = check_interrupted(); !go_on) return go_on;
    if (std::chrono::steady_clock::now() >= until) {
      if (on_long_wait) on_long_wait(lock_holder(fd));
      // A termination request interrupts the blocking call (the handler
      // does not restart it).
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(Error::io(errno));
        if (auto go_on = check_interrupted(); !go_on) return go_on;
      }
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

pid_t lock_holder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  // Read with plain system calls: the stream classes would bring the C++
  // locale machinery into the executable, whose every start relocates it.
  std::string text;
  {
    const UniqueFd table(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!table.valid()) return 0;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(table.get(), buffer, sizeof buffer);
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  }
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:567 0 EOF"; waiters carry "->".
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    char kind[16] = {};
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_number, &minor_number,
                    &inode) != 5 ||
        std::strcmp(kind, "FLOCK") != 0) {
      continue;
    }
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && inode == st.st_ino && pid > 0 &&
        pid != ::getpid()) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

std::string waiting_for_lock(std::string_view what, pid_t holder) {
  std::string text = "Waiting for ";
  text += what;
  if (holder > 0) text += ", held by process " + std::to_string(holder);
  return text;
}

bool try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace tolvane::base
