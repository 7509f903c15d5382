/*
 * Starts child processes and collects their output and exit status. spawn checks the command,
 * opens a pipe for each captured stream, builds argv and envp, and then starts the program through
 * a prepared ExecPlan and vfork or through posix_spawn. The Child it returns holds the pid and the
 * read ends of the pipes. The first wait or try_wait that reaps the child stores its status, which
 * later waits answer from and which makes send_signal refuse. The run_capture functions set the
 * stream modes, spawn, and leave the rest to the matching wait_with_output reader, which reads the
 * pipes before it reaps.
 */
#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/fd.h"
#include "base/signals.h"

extern char** environ;

namespace tolvane::process {
namespace {

#ifndef SYS_pidfd_open
constexpr long SYS_pidfd_open = 434;
#endif

// Owns a posix_spawn file action list. The destructor destroys it only if init succeeded, and
// callers must check ok() before they use get().
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Owns the spawn attributes in the same way as FileActions owns its list.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Both ends of one capture pipe; they stay invalid for a stream that is not captured.
struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// The child's environment, NULL-terminated: the parent's entries (unless
// cleared) are used where they are, with the changes applied in order; the
// texts of the variables set are kept in `added`.
std::vector<char*> child_environment(const Command& command, std::vector<std::string>& added) {
  // Entries point into `added`: it must never grow past this.
  added.reserve(command.env_changes.size());
  std::vector<char*> env;
  if (!command.clear_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  }
  for (const auto& [name, value] : command.env_changes) {
    // Earlier entries of the same name go first, so the last change wins: setting A=1 and then A=2
    // erases the A=1 just added and leaves only A=2. The check for '=' after the name keeps
    // PATHEXT when PATH is set.
    std::erase_if(env, [&](const char* entry) {
      return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
    });
    added.push_back(name + "=" + value);
    env.push_back(added.back().data());
  }
  env.push_back(nullptr);
  return env;
}

// Builds the NULL-terminated array that exec expects. The pointers lead into `texts`, which must
// outlive the result and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Environment names and argument texts cannot carry NUL through exec.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }


// The child's work between vfork and exec, prepared by the parent: the child
// shares the parent's memory and may only make system calls.
struct ExecPlan {
  // fd < 0: /dev/null opened with `null_flags`.
  struct Redirect {
    int fd;
    int target;
    int null_flags;
  };
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The first `reset_count` entries are signal numbers. spawn adds each number from 1 to NSIG - 1
  // at most once, so the array cannot overflow, and its fixed size means that nothing is allocated
  // in the child.
  int reset[NSIG] = {};
  int reset_count = 0;
  // At most one entry each for stdin, stdout and stderr.
  Redirect redirects[3] = {};
  int redirect_count = 0;
};

// Reports the error through memory shared with the parent. The stored value must not be 0, because
// start_with_plan reads 0 as success. _exit is used since exit would run the parent's exit
// handlers and flush its stdio buffers from within the child.
[[noreturn]] void child_failed(volatile int* child_errno) {
  *child_errno = errno != 0 ? errno : ECHILD;
  ::_exit(127);
}

// Returns in the parent only: the child's pid (once it has run its program
// or given up), or -1 with errno. An error of the child before or in exec
// lands in `child_errno`.
[[gnu::noinline]] pid_t vfork_exec(const ExecPlan& plan, volatile int* child_errno) {
  const pid_t pid = ::vfork();
  // The parent, or a failed vfork, leaves here. The parent resumes only once the child has called
  // exec or _exit, so `child_errno` is final by then.
  if (pid != 0) return pid;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int i = 0; i < plan.reset_count; ++i) ::sigaction(plan.reset[i], &default_action, nullptr);
  for (int i = 0; i < plan.redirect_count; ++i) {
    const ExecPlan::Redirect& r = plan.redirects[i];
    const int fd = r.fd >= 0 ? r.fd : ::open("/dev/null", r.null_flags);
    if (fd < 0) child_failed(child_errno);
    // dup2 onto itself would leave close-on-exec set.
    if ((fd == r.target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, r.target)) < 0) child_failed(child_errno);
    // This descriptor was opened without close-on-exec and would leak into the program. If open
    // returned the target itself, because the parent had that stream closed, it must stay open.
    // Pipe ends need no close here, as they are close-on-exec.
    if (r.fd < 0 && fd != r.target) ::close(fd);
  }
  // Signals are unblocked only after the actions were reset: one that arrives now meets the
  // default action and not a handler of the parent running in shared memory.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  // execve returns only when it failed.
  child_failed(child_errno);
}

// Runs the plan and separates two failures: vfork itself failing, and the child giving up before
// or in exec. For a missing program the child stores ENOENT and exits with 127, and the caller
// gets an I/O error with ENOENT, not a child that ended with 127.
base::Result<pid_t> start_with_plan(const ExecPlan& plan) {
  // Blocked until the child has reset its actions: a handler of the parent
  // must not run in the child, which shares its memory.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  volatile int child_errno = 0;
  const pid_t pid = vfork_exec(plan, &child_errno);
  // Saved before the mask is restored, since later calls may change errno.
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return base::fail(base::Error::io(vfork_errno));
  // The child has given up and no Child object will be made for it, so it is reaped here;
  // otherwise it would remain a zombie.
  if (child_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail(base::Error::io(child_errno));
  }
  return pid;
}

// The posix_spawn functions return their error number and do not report it in errno, so each
// result goes straight into the I/O error. A pipe argument is used only when the mode of its
// stream is Capture.
base::Result<pid_t> start_with_posix_spawn(const Command& command, bool use_path, int stdout_pipe, int stderr_pipe,
                                           char* const* argv, char* const* envp) {
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return base::fail(base::Error::io(ENOMEM));

  // The core ignores SIGPIPE for itself; its children must not inherit that,
  // nor any signal it happens to block.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  if (int e = posix_spawnattr_setsigdefault(attr.get(), &defaults); e != 0) return base::fail(base::Error::io(e));
  if (int e = posix_spawnattr_setsigmask(attr.get(), &empty_mask); e != 0) return base::fail(base::Error::io(e));
  // The signal set and the mask given above take effect only with these two flags.
  if (int e = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK); e != 0) {
    return base::fail(base::Error::io(e));
  }

  if (command.stdin_mode == Stdio::Null) {
    if (int e = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0); e != 0) {
      return base::fail(base::Error::io(e));
    }
  }
  const struct {
    Stdio mode;
    int target;
    int pipe;
  } outputs[2] = {{command.stdout_mode, STDOUT_FILENO, stdout_pipe}, {command.stderr_mode, STDERR_FILENO, stderr_pipe}};
  for (const auto& o : outputs) {
    if (o.mode == Stdio::Null) {
      if (int e = posix_spawn_file_actions_addopen(actions.get(), o.target, "/dev/null", O_WRONLY, 0); e != 0) {
        return base::fail(base::Error::io(e));
      }
    } else if (o.mode == Stdio::Capture) {
      // dup2 leaves the target without close-on-exec, so the stream survives the exec while the
      // original pipe ends close by themselves.
      if (int e = posix_spawn_file_actions_adddup2(actions.get(), o.pipe, o.target); e != 0) {
        return base::fail(base::Error::io(e));
      }
    }
  }

  pid_t pid = -1;
  // posix_spawnp searches the PATH of the parent; a PATH among the command's changes reaches the
  // program but does not affect which file is found.
  const int e = use_path ? posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv, envp)
                         : posix_spawn(&pid, command.program.c_str(), actions.get(), attr.get(), argv, envp);
  if (e != 0) return base::fail(base::Error::io(e));
  return pid;
}

}  // namespace

// Sets at most one of the two members: a child that called exit(3) gives code 3, one killed by
// SIGKILL gives signal 9.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    // Null for a number without an abbreviation, such as a real-time signal; the text then ends
    // after the number.
    if (const char* abbrev = sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  return "unknown status";
}

// The status is exchanged and not just moved, because a moved-from optional still counts as
// holding a value. The source is left with pid -1 and no status.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

// A child held before the assignment is neither waited for nor signalled.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Assigning an empty descriptor closes the one held. A child that goes on writing to the pipe then
// gets SIGPIPE or EPIPE.
void Child::close_pipes() {
  stdout_fd_ = base::UniqueFd();
  stderr_fd_ = base::UniqueFd();
}

// A reaped child cannot be waited for again, so the first success is stored and repeated. Captured
// pipes are not read here: a child blocked on a full pipe would never end, which is why the
// wait_with_output functions deal with the pipes first.
base::Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return base::fail(base::Error::io(r < 0 ? errno : ECHILD));
  }
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

base::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Still running: a success that holds an empty optional, as opposed to an error.
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return base::fail(base::Error::io(r < 0 ? errno : ECHILD));
  }
  // The child is reaped at this point, so the status must be kept for a later wait().
  status_ = ExitStatus::from_wait_status(status);
  return status_;
}

base::Status Child::send_signal(int signal) {
  // After the reap the pid may belong to another process already.
  if (status_) return base::fail(base::Error::io(ESRCH, "invalid argument: can't kill an exited process"));
  // Until the reap the kernel keeps the pid reserved, so this reaches the right process even if
  // the child has already ended.
  if (::kill(pid_, signal) != 0) return base::fail(base::Error::io(errno));
  return {};
}

// The caller owns the descriptor. The kernel makes every pidfd close-on-exec, so it does not leak
// into children started later.
base::Result<base::UniqueFd> Child::open_pidfd() const {
  const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
  if (fd < 0) return base::fail(base::Error::io(errno));
  return base::UniqueFd(static_cast<int>(fd));
}

base::Result<CapturedOutput> Child::wait_with_output() {
  CapturedOutput out;
  struct Source {
    base::UniqueFd* fd;
    std::string* sink;
  };
  Source sources[2] = {{&stdout_fd_, &out.stdout_bytes}, {&stderr_fd_, &out.stderr_bytes}};
  char buffer[65536];
  for (;;) {
    // Built anew each round because finished pipes drop out. `active` maps a poll slot back to its
    // source: once stdout has ended, slot 0 belongs to stderr.
    pollfd fds[2];
    Source* active[2];
    nfds_t n = 0;
    for (auto& s : sources) {
      if (!s.fd->valid()) continue;
      fds[n] = {s.fd->get(), POLLIN, 0};
      active[n++] = &s;
    }
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::io(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, not only POLLIN: a hang-up may come alone, and the read then
      // returns 0, which closes this pipe and lets the loop end.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        active[i]->sink->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        *active[i]->fd = base::UniqueFd();
      }
    }
  }
  auto status = wait();
  if (!status) return base::fail(status.error());
  out.status = *status;
  return out;
}

// Works in three stages under one deadline: read until end of file or a limit, kill the child if a
// limit was hit, otherwise wait for its exit. A captured stderr is refused because nobody would
// read it, and a full pipe would stall the child.
base::Result<BoundedOutput> Child::wait_with_output_bounded(const CaptureLimits& limits) {
  if (stderr_fd_.valid()) return base::fail(base::Error::io(EINVAL, "a bounded capture reads standard output only"));
  BoundedOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  char buffer[65536];
  while (stdout_fd_.valid()) {
    // Rounded up, so that 0.4 ms left still counts as 1 ms; rounding down would give 0 and report
    // the timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.end = BoundedOutput::End::TimedOut;
      break;
    }
    pollfd fd{stdout_fd_.get(), POLLIN, 0};
    // Capped at 60 seconds so the value fits an int. A limit of 150 seconds takes polls of about
    // 60, 60 and 30 seconds, and a poll that returns 0 only leads back to the deadline check.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::io(errno));
    }
    if (ready == 0) continue;
    // Cannot wrap around, as no more than the limit is ever stored. With a limit of 10 and 8 bytes
    // stored, room is 2 and up to 3 bytes are read: 2 are kept and reading goes on, while 3 keep
    // the first 2 and end as TooLarge.
    const std::size_t room = limits.max_stdout_bytes - out.stdout_bytes.size();
    // One byte past the limit tells a full answer from an oversized one.
    const ssize_t got = ::read(stdout_fd_.get(), buffer, std::min(sizeof buffer, room + 1));
    if (got > 0) {
      if (static_cast<std::size_t>(got) > room) {
        out.stdout_bytes.append(buffer, room);
        out.end = BoundedOutput::End::TooLarge;
        break;
      }
      out.stdout_bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_pipes();
    }
  }
  // Killed while its output is still open: a child that saw its pipe
  // closed first could end on EPIPE before the kill and report an end of
  // its own.
  if (out.end != BoundedOutput::End::Exited) (void)send_signal(SIGKILL);
  close_pipes();
  // A child may close its output and go on running: the limit covers the
  // wait for its end too.
  while (out.end == BoundedOutput::End::Exited) {
    // Does not block, so the deadline is checked about every 5 ms. The status of an ended child is
    // stored for the wait() below.
    auto ended = try_wait();
    if (!ended) return base::fail(ended.error());
    if (*ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      out.end = BoundedOutput::End::TimedOut;
      (void)send_signal(SIGKILL);
      break;
    }
    ::usleep(5'000);
  }
  // Returns the stored status if the loop above reaped the child; otherwise SIGKILL was sent and
  // this waits for it to take effect. A child that ended just before the kill still reports its
  // own exit status next to TimedOut or TooLarge.
  auto status = wait();
  if (!status) return base::fail(status.error());
  out.status = *status;
  return out;
}

base::Result<Child> spawn(const Command& command) {
  if (has_nul(command.program)) return base::fail(base::Error::io(EINVAL, "nul byte found in provided data"));
  for (const auto& a : command.args) {
    if (has_nul(a)) return base::fail(base::Error::io(EINVAL, "nul byte found in provided data"));
  }
  for (const auto& [name, value] : command.env_changes) {
    // The first '=' of an entry ends its name: a name "A=B" with the value "C" would become
    // "A=B=C" and set A instead.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return base::fail(base::Error::io(EINVAL, "invalid environment variable: " + name));
    }
  }

  Pipe out_pipe, err_pipe;
  const struct {
    Stdio mode;
    int target;
    Pipe* pipe;
  } outputs[2] = {{command.stdout_mode, STDOUT_FILENO, &out_pipe}, {command.stderr_mode, STDERR_FILENO, &err_pipe}};
  for (const auto& o : outputs) {
    if (o.mode != Stdio::Capture) continue;
    int fds[2];
    // Close-on-exec so that no other child (started by another thread)
    // keeps a write end open and delays our end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::io(errno));
    // Owned at once, so that the first pipe is closed if creating the second one fails.
    o.pipe->read = base::UniqueFd(fds[0]);
    o.pipe->write = base::UniqueFd(fds[1]);
  }

  // `argv` and `envp` hold pointers into `argv_texts`, `env_added` and the parent's environment;
  // these must stay alive and unchanged until the start below has returned.
  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.arg0 ? *command.arg0 : command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_added;
  std::vector<char*> envp = child_environment(command, env_added);

  // The plan ends in execve, which does no PATH search, so a command that needs one takes the
  // posix_spawn way even when it asks for Recorded.
  const bool use_path = command.search_path && command.program.find('/') == std::string::npos;
  pid_t pid = -1;
  if (command.signal_reset == SignalReset::Recorded && !use_path) {
    ExecPlan plan;
    plan.path = command.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    const sigset_t changed = base::changed_signals();
    for (int sig = 1; sig < NSIG; ++sig) {
      // SIGPIPE is listed whether recorded or not, since an ignored signal stays ignored across
      // exec.
      if (sig == SIGPIPE || sigismember(&changed, sig) == 1) plan.reset[plan.reset_count++] = sig;
    }
    if (command.stdin_mode == Stdio::Null) plan.redirects[plan.redirect_count++] = {-1, STDIN_FILENO, O_RDONLY};
    for (const auto& o : outputs) {
      if (o.mode == Stdio::Null) plan.redirects[plan.redirect_count++] = {-1, o.target, O_WRONLY};
      if (o.mode == Stdio::Capture) plan.redirects[plan.redirect_count++] = {o.pipe->write.get(), o.target, 0};
    }
    auto started = start_with_plan(plan);
    if (!started) return base::fail(started.error());
    pid = *started;
  } else {
    auto started = start_with_posix_spawn(command, use_path, outputs[0].pipe->write.get(), outputs[1].pipe->write.get(),
                                          argv.data(), envp.data());
    if (!started) return base::fail(started.error());
    pid = *started;
  }

  // The parent's write ends close on return. If they stayed open, the readers would never see end
  // of file.
  return Child(pid, std::move(out_pipe.read), std::move(err_pipe.read));
}

// Takes the command by value, so the caller's stream modes stay as they were.
base::Result<CapturedOutput> run_capture(Command command) {
  command.stdout_mode = Stdio::Capture;
  command.stderr_mode = Stdio::Capture;
  auto child = spawn(command);
  if (!child) return base::fail(child.error());
  return child->wait_with_output();
}

base::Result<BoundedOutput> run_capture_bounded(Command command, const CaptureLimits& limits) {
  command.stdout_mode = Stdio::Capture;
  // wait_with_output_bounded refuses a captured stderr, so it is discarded instead.
  if (command.stderr_mode == Stdio::Capture) command.stderr_mode = Stdio::Null;
  auto child = spawn(command);
  if (!child) return base::fail(child.error());
  return child->wait_with_output_bounded(limits);
}

}  // namespace tolvane::process
