#include "base/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/interrupt.h"
#include "base/signals.h"

namespace tolvane::base {

namespace {

// The field timer_create(2) documents for SIGEV_THREAD_ID; the C library
// of Debian 12 does not name it yet (the kernel's own header does, as here).
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

void on_wake_up(int) {}

// The first real-time signal: no library of the program uses it.
int wake_up_signal() { return SIGRTMIN; }

// Gives the wake-up signal its handler, once for the process (the action is
// process-wide, and the same for every wait); 0 or the system's error.
int install_wake_up_handler() {
  static const int error = [] {
    struct sigaction action{};
    action.sa_handler = &on_wake_up;
    ::sigemptyset(&action.sa_mask);
    // No SA_RESTART: the blocking call returns.
    action.sa_flags = 0;
    return set_signal_action(wake_up_signal(), action) == 0 ? 0 : errno;
  }();
  return error;
}

// A signal sent to this thread every REQUEST_LOOK_INTERVAL for as long as
// the value lives, let through only inside `let_through`: a blocking call
// there returns with EINTR at least that often. Without it, a request that
// lands between the look at it and the blocking call, or whose handler runs
// late, would be seen only once the lock frees. Outside `let_through` the
// signal stays blocked, and one still pending at the end is taken away, so
// no other call of the thread ever sees it.
class PeriodicWakeUp {
 public:
  PeriodicWakeUp() {
    if (const int error = install_wake_up_handler(); error != 0) {
      error_ = error;
      return;
    }
    ::sigemptyset(&only_);
    ::sigaddset(&only_, SIGNAL);
    ::pthread_sigmask(SIG_BLOCK, &only_, &old_mask_);
    mask_changed_ = true;
    struct sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGNAL;
    event.sigev_notify_thread_id = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      error_ = errno;
      return;
    }
    timer_made_ = true;
    const long interval = std::chrono::nanoseconds(REQUEST_LOOK_INTERVAL).count();
    const struct itimerspec every{{0, interval}, {0, interval}};
    if (::timer_settime(timer_, 0, &every, nullptr) != 0) error_ = errno;
  }
  PeriodicWakeUp(const PeriodicWakeUp&) = delete;
  PeriodicWakeUp& operator=(const PeriodicWakeUp&) = delete;

  ~PeriodicWakeUp() {
    if (timer_made_) ::timer_delete(timer_);
    if (!mask_changed_) return;
    const struct timespec none{};
    while (::sigtimedwait(&only_, nullptr, &none) == SIGNAL) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // 0, or the system's error of setting the wake-ups up.
  int error() const { return error_; }

  // The result of `call`, made with the wake-ups let through; errno as the
  // call left it.
  template <typename Call>
  int let_through(Call call) {
    ::pthread_sigmask(SIG_UNBLOCK, &only_, nullptr);
    const int result = call();
    const int saved_errno = errno;
    ::pthread_sigmask(SIG_BLOCK, &only_, nullptr);
    errno = saved_errno;
    return result;
  }

 private:
  const int SIGNAL = wake_up_signal();
  int error_ = 0;
  sigset_t only_{};
  sigset_t old_mask_{};
  bool mask_changed_ = false;
  timer_t timer_{};
  bool timer_made_ = false;
};

}  // namespace

Status lock_exclusive(int fd, std::chrono::milliseconds patience, const std::function<void(pid_t)>& on_long_wait) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::io(errno));
  // A blocking wait, so that the kernel hands the lock over as it frees and
  // shows the waiter in its lock table.
  const auto tell_at = std::chrono::steady_clock::now() + patience;
  bool told = false;
  PeriodicWakeUp wake_ups;
  if (wake_ups.error() != 0) return fail(Error::io(wake_ups.error()));
  for (;;) {
    if (auto go_on = check_interrupted(); !go_on) return go_on;
    if (!told && std::chrono::steady_clock::now() >= tell_at) {
      told = true;
      if (on_long_wait) on_long_wait(lock_holder(fd));
      // Telling may have taken long: the request is looked at again first.
      continue;
    }
    if (wake_ups.let_through([&] { return ::flock(fd, LOCK_EX); }) == 0) return {};
    if (errno != EINTR) return fail(Error::io(errno));
  }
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
