#pragma once

// Child processes: start a program without a shell, with a changed
// environment and inherited, discarded or captured standard streams; wait for
// it (blocking or not), signal it, or run it to completion and capture its
// output.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::process {

enum class Stdio {
  Inherit,  // the parent's stream
  Null,     // /dev/null
  Capture,  // a pipe read by the parent (stdout and stderr only)
};

// Which signal actions the child resets to the default before its program
// starts (handlers would not survive the exec anyway, but an ignored signal
// would). Either way the child starts with no signal blocked and SIGPIPE at
// its default.
enum class SignalReset {
  // Every signal whose action is neither the default nor "ignore": what a
  // process holding libraries that may set their own handlers needs.
  EveryHandler,
  // Only those recorded by base::set_signal_action: for a process in which
  // nothing else sets signal actions (the core before it loads any module).
  // Costs a system call per recorded signal instead of two per signal.
  Recorded,
};

// What to start. The program is run directly (no shell); it is searched along
// the parent's PATH only when `search_path` is set and it holds no "/".
struct Command {
  std::string program;
  std::vector<std::string> args;        // after the program name
  std::optional<std::string> arg0;      // the child's argv[0]; default: program
  // Variables set in the inherited environment, in order (a later one
  // replaces an earlier one of the same name).
  std::vector<std::pair<std::string, std::string>> env_changes;
  bool clear_env = false;               // start from an empty environment
  bool search_path = false;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  SignalReset signal_reset = SignalReset::EveryHandler;

  explicit Command(std::string program_) : program(std::move(program_)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& env(std::string name, std::string value) {
    env_changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  static ExitStatus from_wait_status(int status);
  bool success() const { return code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;  // empty unless captured
  std::string stderr_bytes;
};

// Bounds for reading a child's standard output from an untrusted program.
struct CaptureLimits {
  std::size_t max_stdout_bytes;
  std::chrono::milliseconds time_limit;
};

// How a bounded capture ended. Past a limit the child has been killed
// (SIGKILL) and reaped; `stdout_bytes` holds what was read until then.
struct BoundedOutput {
  enum class End { Exited, TooLarge, TimedOut };
  End end = End::Exited;
  ExitStatus status;
  std::string stdout_bytes;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; never waits for or signals the child.
  ~Child() = default;

  pid_t pid() const { return pid_; }

  // Waits until the child ends. Retries on EINTR.
  base::Result<ExitStatus> wait();
  // Whether the child has ended, without blocking.
  base::Result<std::optional<ExitStatus>> try_wait();
  // Sends a signal; fails once the child has been reaped.
  base::Status send_signal(int signal);

  // Reads captured stdout and stderr together until both end (so neither pipe
  // can fill up and stall the child), then waits for the child.
  base::Result<CapturedOutput> wait_with_output();

  // Reads captured stdout (stderr must not be captured) until it ends, more
  // than `max_stdout_bytes` arrived, or the time limit passed; then waits for
  // the child, killing it first when a limit was hit.
  base::Result<BoundedOutput> wait_with_output_bounded(const CaptureLimits& limits);

  // A pidfd of the child (readable once it ends); an error (ENOSYS,
  // EPERM...) where the kernel offers none.
  base::Result<base::UniqueFd> open_pidfd() const;

 private:
  friend base::Result<Child> spawn(const Command& command);
  Child(pid_t pid, base::UniqueFd out_fd, base::UniqueFd err_fd)
      : pid_(pid), stdout_fd_(std::move(out_fd)), stderr_fd_(std::move(err_fd)) {}
  void close_pipes();

  pid_t pid_ = -1;
  base::UniqueFd stdout_fd_;
  base::UniqueFd stderr_fd_;
  std::optional<ExitStatus> status_;
};

// Starts the command. The child gets SIGPIPE's default action and an empty
// signal mask back; no descriptor of the parent leaks into it besides the
// three standard ones (everything else the program opens is close-on-exec).
// A program that cannot be started (missing, no permission, not executable)
// is an I/O error.
base::Result<Child> spawn(const Command& command);

// Starts the command with stdout and stderr captured and waits for it.
base::Result<CapturedOutput> run_capture(Command command);

// Starts the command with stdout captured (stderr as the command says, never
// captured) and reads it within the limits.
base::Result<BoundedOutput> run_capture_bounded(Command command, const CaptureLimits& limits);

}  // namespace tolvane::process
