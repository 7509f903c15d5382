/*
 * Runs an installed subcommand as a child process and passes its exit status on. launch_subcommand
 * finds the executable, builds arguments and environment, installs the SIGTERM handler, spawns the
 * child and then alternates between waiting and checking. The handler and that loop share an
 * atomic flag and a pipe: the flag carries the request, the pipe only wakes the wait. On SIGTERM
 * or a child's exit code from 0 to 2 the process ends there; other outcomes return a status.
 */
#include "launcher/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/env.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/internal.h"
#include "base/program_name.h"
#include "base/signals.h"
#include "home/home.h"
#include "launcher/search.h"
#include "logging/event.h"
#include "logging/pipeline.h"
#include "process/process.h"

namespace tolvane::launcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LOG_TARGET = "tolvane";

// Shared with the SIGTERM handler for the rest of the process.
std::atomic<bool> g_terminate{false};
// Written by the handler so that a wait on events wakes up; -1 when absent.
std::atomic<int> g_wake_fd{-1};
// A plain int suffices, as the handler does not touch this end.
int g_wake_read_fd = -1;

// Limited to atomics and write(), which are allowed in a signal handler. errno is restored because
// write() may change it under the interrupted code. The flag is set before the byte is sent, so a
// loop woken by the byte finds it.
void on_sigterm(int) {
  const int saved = errno;
  g_terminate.store(true);
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void install_sigterm_handler() {
  if (g_wake_read_fd < 0) {
    int fds[2];
    // Nonblocking on both ends: a full pipe cannot stall the handler, and draining stops when the
    // pipe is empty. Close-on-exec keeps the pipe out of the child. If creation fails, the
    // descriptors stay -1 and waiting falls back to the poll interval.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read_fd = fds[0];
      g_wake_fd.store(fds[1]);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (base::set_signal_action(SIGTERM, action) != 0) base::internal_error("Failed to set SIGTERM handle");
}

void drain_wake_pipe() {
  char buffer[64];
  while (::read(g_wake_read_fd, buffer, sizeof buffer) > 0) {
  }
}

// The launcher's own ends of the run: the log file gets its pending lines
// first, as at the end of `main`.
[[noreturn]] void exit_process(int status) {
  logging::finish_logging();
  // _exit() does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

// A pause of the full interval, continued with the remaining time when a
// signal interrupts it.
void sleep_poll_interval() {
  // The interval goes into the nanoseconds field alone, so it must be shorter than one second.
  timespec left{0, std::chrono::nanoseconds(CHILD_POLL_INTERVAL).count()};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

base::Error failed_to_wait(base::Error io) {
  return base::Error::context("FailedToWait", "Failed waiting on child process", std::move(io));
}

// Waits until the child may have ended or SIGTERM arrived; without a pidfd,
// for one poll interval.
base::Status wait_for_event(int pidfd) {
  if (pidfd < 0 || g_wake_read_fd < 0) {
    sleep_poll_interval();
    return {};
  }
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {g_wake_read_fd, POLLIN, 0}};
  // There is no timeout. An interruption by a signal counts as an event, and the caller's loop
  // then looks at the flag and the child.
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(failed_to_wait(base::Error::io(errno)));
  // A byte left in the pipe would make each later poll return at once.
  if (fds[1].revents != 0) drain_wake_pipe();
  return {};
}


}  // namespace

bool ignore_missing_from_env() { return base::env_utf8("TOLVANE_IGNORE_MISSING_SUBCOMMAND").has_value(); }

// Turns the parsed global options back into command-line text, so the child sees the settings
// given to the launcher. Each log output gets its own flag.
std::vector<std::string> reemitted_global_options(const cli::CommonArguments& common) {
  std::vector<std::string> out;
  const auto& o = common.output_args;
  if (o.json_output) out.emplace_back("--json");
  if (o.json_pretty_output) out.emplace_back("--json-pretty");
  if (o.skip_overhead) out.emplace_back("--skip-overhead");
  if (common.log_args.log_level) {
    out.emplace_back("--log-level");
    out.emplace_back(cli::log_level_name(*common.log_args.log_level));
  }
  for (cli::LogOutput output : common.log_args.log_output) {
    out.emplace_back("--log-output");
    out.emplace_back(cli::log_output_name(output));
  }
  return out;
}

fs::path library_folder(const fs::path& home, std::string_view command) {
  return home::Layout(home).lib() / (command == "core" ? std::string(base::PROGRAM_NAME) : subcommand_executable_name(command));
}

base::Result<std::string> child_library_path(const fs::path& folder, const std::optional<std::string>& current) {
  const std::string text = folder.string();
  if (text.find(':') != std::string::npos) return base::fail("path segment contains separator `:`");
  // An empty current value counts as unset: the loader reads an empty path entry as the working
  // directory, which a trailing colon would add.
  if (!current || current->empty()) return text;
  return text + ":" + *current;
}

base::Status launch_subcommand(const std::vector<std::string>& args, const cli::CommonArguments& common,
                               bool ignore_missing) {
  if (args.empty()) return base::fail("Input subcommand args list contains no subcommand");
  const std::string& command_name = args.front();

  auto executable = find_subcommand_executable(command_name);
  if (!executable) {
    // Any failed lookup then counts as success with nothing launched, so the caller cannot tell it
    // apart by the status.
    if (ignore_missing) return {};
    return base::fail(base::Error::context(
        "tolvane command `" + command_name +
            "` not found. See `tolvane list` for full list of installed commands, `tolvane search` for installable "
            "commands, and `tolvane install` for installation of new commands.",
        executable.error()));
  }

  process::Command command(executable->string());
  command.args = reemitted_global_options(common);
  // The global options come first; the command name itself is dropped.
  command.args.insert(command.args.end(), args.begin() + 1, args.end());

  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  auto library_path = child_library_path(library_folder(*home, command_name), base::env_raw("LD_LIBRARY_PATH"));
  if (!library_path) return base::fail(library_path.error());
  command.env("LD_LIBRARY_PATH", *library_path);

  if (auto exec_path = base::executable_path()) {
    TV_LOG_DEBUG(LOG_TARGET, "Setting environment variable {} to {} for subcommand `{}`", "TOLVANE_EXEC_PATH",
                 base::display_path(*exec_path), command_name);
    command.env("TOLVANE_EXEC_PATH", exec_path->string());
  } else {
    TV_LOG_ERROR(LOG_TARGET,
                 "Tried to get current executable path for tolvane for propagating it as an environment variable to "
                 "launched subcommand, but failed with error {}. (Continuing)",
                 exec_path.error().message());
  }

  // Installed before the spawn, so a SIGTERM arriving in between is recorded and forwarded instead
  // of ending the launcher and leaving the child behind.
  install_sigterm_handler();

  // Nothing but the core has run in this process: only the signals it
  // changed need their default back in the child.
  command.signal_reset = process::SignalReset::Recorded;
  auto child = process::spawn(command);
  if (!child) return base::fail(base::Error::context("FailedToSpawn", "Failed to spawn task", child.error()));

  // Woken by the child's end or by SIGTERM; without pidfds (old kernels,
  // seccomp) the fixed poll interval takes over.
  auto opened_pidfd = child->open_pidfd();
  const base::UniqueFd pidfd = opened_pidfd ? std::move(*opened_pidfd) : base::UniqueFd();

  std::optional<process::ExitStatus> status;
  for (;;) {
    // Checked before each wait, so a signal from before the first wait is seen as well. The child
    // gets the signal, and the launcher exits without waiting for it to end.
    if (g_terminate.load()) {
      (void)child->send_signal(SIGTERM);
      exit_process(SIGTERM_EXIT_STATUS);
    }
    if (auto st = wait_for_event(pidfd.get()); !st) return st;
    // Does not block. An empty result means the child is still running, as after a bare wake-up,
    // and the loop goes round again.
    auto ended = child->try_wait();
    if (!ended) return base::fail(failed_to_wait(ended.error()));
    if (*ended) {
      status = **ended;
      break;
    }
  }

  // Codes 0 to 2 are passed on as this process's own status. A 3 is reported as `Some(3)`, and a
  // child that ended without an exit code as `None`.
  if (status->code && *status->code >= 0 && *status->code <= 2) exit_process(*status->code);
  const std::string code = status->code ? "Some(" + std::to_string(*status->code) + ")" : "None";
  return base::fail("Subprocess " + base::display_path(*executable) + " failed with unexpected exit code " + code);
}

}  // namespace tolvane::launcher
