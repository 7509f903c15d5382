#include "base/interrupt.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

#include "base/signals.h"

namespace tolvane::base {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> recorded{0};
pid_t main_thread = 0;

pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Only async-signal-safe calls here.
void on_signal(int sig) {
  const int saved_errno = errno;
  if (current_thread() != main_thread) {
    ::syscall(SYS_tgkill, ::getpid(), main_thread, sig);
  } else if (int none = 0; !recorded.compare_exchange_strong(none, sig)) {
    // Asked again while the first request unwinds: end now.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

void install_interrupt_handlers() {
  main_thread = current_thread();
  struct sigaction action{};
  action.sa_handler = &on_signal;
  ::sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call of the main thread returns with EINTR,
  // and the loop around it looks at the request.
  action.sa_flags = 0;
  for (const int sig : SIGNALS) {
    struct sigaction old{};
    // A signal the parent set to be ignored (a background job's SIGINT,
    // `nohup`'s SIGHUP) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    set_signal_action(sig, action);
  }
}

int interrupted_signal() { return recorded.load(std::memory_order_relaxed); }

Status check_interrupted() {
  const int sig = interrupted_signal();
  if (sig == 0) return {};
  return fail(Error::make("Interrupted", "Interrupted by signal " + std::to_string(sig)));
}

RequestsHeldByNewThreads::RequestsHeldByNewThreads() {
  sigset_t held;
  ::sigemptyset(&held);
  for (const int sig : SIGNALS) ::sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &before_);
}

RequestsHeldByNewThreads::~RequestsHeldByNewThreads() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void reraise_interrupt() {
  const int sig = interrupted_signal();
  if (sig == 0) return;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace tolvane::base
