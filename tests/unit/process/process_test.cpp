#include "process/process.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/signals.h"

// While set, every SIGKILL this process sends waits this long first: a
// child that can see its pipe closed before the kill lands gets all that
// time to do so. `g_held_kills` counts the kills held back.
std::atomic<int> g_hold_sigkill_ms{0};
std::atomic<int> g_held_kills{0};

// Stands in for the C library's kill in this test program, and calls it.
extern "C" int kill(pid_t pid, int sig) noexcept {
  using Kill = int (*)(pid_t, int);
  static const auto real_kill = reinterpret_cast<Kill>(::dlsym(RTLD_NEXT, "kill"));
  if (sig == SIGKILL && g_hold_sigkill_ms.load() > 0) {
    ::usleep(static_cast<useconds_t>(g_hold_sigkill_ms.load()) * 1000);
    ++g_held_kills;
  }
  return real_kill(pid, sig);
}

namespace tolvane::process {
namespace {

Command sh(std::string script) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script));
  return c;
}

// The hexadecimal mask of a "Sig...:" line of /proc/<pid>/status.
// A script without execute permission, removed when it goes.
struct NonExecutableScript {
  NonExecutableScript() {
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
  }
  ~NonExecutableScript() { unlink(path); }
  char path[23] = "/tmp/tv-process-XXXXXX";
};

unsigned long long status_mask(const std::string& status_text, const std::string& key) {
  std::istringstream in(status_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " line";
  return 0;
}

TEST(Process, MissingProgramIsAnIoError) {
  auto child = spawn(Command("/nonexistent/program"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().os_errno(), ENOENT);
  EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");

  Command by_name("tolvane-no-such-program-anywhere");
  by_name.search_path = true;
  EXPECT_FALSE(spawn(by_name));
}

TEST(Process, FileWithoutExecutePermissionIsRefused) {
  const NonExecutableScript script;
  auto child = spawn(Command(script.path));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().os_errno(), EACCES);
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  for (int code : {0, 1, 2, 3, 255}) {
    auto out = run_capture(sh("exit " + std::to_string(code)));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, code);
    EXPECT_FALSE(out->status.signal);
    EXPECT_EQ(out->status.success(), code == 0);
  }
  auto killed = run_capture(sh("kill -KILL $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->status.code);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_EQ(killed->status.describe(), "signal: 9 (SIGKILL)");
  const ExitStatus three{.code = 3, .signal = std::nullopt};
  EXPECT_EQ(three.describe(), "exit status: 3");
}

TEST(Process, BothStreamsAreCapturedWithoutDeadlock) {
  // Far beyond a pipe's buffer on stderr before anything on stdout: reading
  // one stream at a time would stall the child.
  auto out = run_capture(sh("head -c 102400 /dev/zero | tr '\\0' e >&2; head -c 70000 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->stderr_bytes, std::string(102400, 'e'));
  EXPECT_EQ(out->stdout_bytes, std::string(70000, 'o'));
}

TEST(Process, EnvironmentChangesReachTheChild) {
  setenv("TV_PROCESS_KEEP", "kept", 1);
  setenv("TV_PROCESS_SET", "old", 1);
  Command c = sh("echo \"${TV_PROCESS_KEEP-unset}|${TV_PROCESS_SET-unset}|${TV_PROCESS_NEW-unset}\"; env | grep -c ^TV_PROCESS_SET=");
  c.env("TV_PROCESS_SET", "new").env("TV_PROCESS_NEW", "a=b");
  auto out = run_capture(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "kept|new|a=b\n1\n");

  Command bad = sh("true");
  bad.env("A=B", "x");
  EXPECT_FALSE(spawn(bad));
}

TEST(Process, ArgumentsArePassedAsIs) {
  Command c("/bin/sh");
  c.arg("-c").arg("printf '%s|' \"$0\" \"$@\"").arg("zero").arg("a b").arg("").arg("*");
  auto out = run_capture(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "zero|a b||*|");

  Command named("/bin/sh");
  named.arg0 = "custom-name";
  named.arg("-c").arg("echo $0");
  out = run_capture(named);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "custom-name\n");
}

TEST(Process, ChildGetsDefaultSigpipeAndEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto out = run_capture(Command("/bin/cat").arg("/proc/self/status"));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(status_mask(out->stdout_bytes, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(status_mask(out->stdout_bytes, "SigBlk"), 0u);
}

// Both ways of resetting signals start the same child: streams, failures
// to start and the errors they give.
TEST(Process, RecordedSignalResetStartsTheSameChild) {
  const NonExecutableScript no_exec;
  for (SignalReset reset : {SignalReset::EveryHandler, SignalReset::Recorded}) {
    SCOPED_TRACE(reset == SignalReset::Recorded ? "recorded" : "every handler");
    Command c = sh("cat; echo \"out $0 $1 $TV_PROCESS_RESET\"; echo err >&2");
    c.arg("zero").arg("one").env("TV_PROCESS_RESET", "set");
    c.stdin_mode = Stdio::Null;
    c.signal_reset = reset;
    auto out = run_capture(c);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, "out zero one set\n");
    EXPECT_EQ(out->stderr_bytes, "err\n");

    Command quiet = sh("echo dropped; echo dropped >&2; exit 4");
    quiet.stdout_mode = quiet.stderr_mode = Stdio::Null;
    quiet.signal_reset = reset;
    auto child = spawn(quiet);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);

    for (const auto& [program, error] : {std::pair<std::string, int>{"/nonexistent/program", ENOENT},
                                         std::pair<std::string, int>{no_exec.path, EACCES}}) {
      Command failing(program);
      failing.signal_reset = reset;
      auto started = spawn(failing);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().os_errno(), error);
    }
  }
}

void record_usr2(int) {}

// Only the recorded signals (and SIGPIPE) are reset: a handler the process
// set gets the default back, an "ignore" inherited from the parent stays, as
// with the reset of every handler.
TEST(Process, RecordedSignalResetGivesChangedSignalsTheirDefault) {
  struct sigaction handler {};
  handler.sa_handler = record_usr2;
  sigemptyset(&handler.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr2 {}, old_pipe {}, old_winch {};
  sigaction(SIGUSR2, nullptr, &old_usr2);
  ASSERT_EQ(base::set_signal_action(SIGUSR2, handler), 0);
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGWINCH, &ignore, &old_winch);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const sigset_t recorded = base::changed_signals();

  std::string seen[2];
  for (SignalReset reset : {SignalReset::EveryHandler, SignalReset::Recorded}) {
    Command c("/bin/cat");
    c.arg("/proc/self/status");
    c.signal_reset = reset;
    auto out = run_capture(c);
    ASSERT_TRUE(out);
    seen[static_cast<int>(reset)] = out->stdout_bytes;
  }
  // The parent keeps its own actions and mask.
  struct sigaction now {};
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &record_usr2);
  sigset_t mask_now;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_now);
  EXPECT_EQ(sigismember(&mask_now, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&mask_now, SIGUSR2), 0);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGWINCH, &old_winch, nullptr);

  EXPECT_EQ(sigismember(&recorded, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&recorded, SIGWINCH), 0);
  const std::string& child = seen[static_cast<int>(SignalReset::Recorded)];
  EXPECT_EQ(status_mask(child, "SigCgt"), 0u);
  EXPECT_EQ(status_mask(child, "SigBlk"), 0u);
  EXPECT_EQ(status_mask(child, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_NE(status_mask(child, "SigIgn") & (1ULL << (SIGWINCH - 1)), 0u);
  // The C library's posix_spawn leaves its own two internal signals (32 and
  // 33) ignored in the child; the recorded reset gives them their default,
  // as a plain fork and exec would.
  const unsigned long long internal = (1ULL << 31) | (1ULL << 32);
  for (const char* key : {"SigCgt", "SigBlk", "SigIgn"}) {
    EXPECT_EQ(status_mask(child, key) & ~internal,
              status_mask(seen[static_cast<int>(SignalReset::EveryHandler)], key) & ~internal)
        << key;
  }
  EXPECT_EQ(status_mask(child, "SigIgn") & internal, 0u);
}

TEST(Process, StdinCanBeNull) {
  Command c = sh("cat; echo end");
  c.stdin_mode = Stdio::Null;
  auto out = run_capture(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "end\n");
}

std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) out.insert(entry.path().filename());
  return out;
}

TEST(Process, CapturePipesDoNotLeakIntoOtherChildren) {
  const auto before = open_descriptors();
  Command holder = sh("sleep 30");
  holder.stdout_mode = Stdio::Capture;
  holder.stderr_mode = Stdio::Capture;
  auto held = spawn(holder);
  ASSERT_TRUE(held);
  std::vector<std::string> pipe_fds;
  for (const auto& fd : open_descriptors()) {
    if (!before.contains(fd)) pipe_fds.push_back(fd);
  }

  auto listing = run_capture(Command("/bin/ls").arg("/proc/self/fd"));
  ASSERT_TRUE(held->send_signal(SIGKILL));
  ASSERT_TRUE(held->wait());
  ASSERT_TRUE(listing);
  std::istringstream in(listing->stdout_bytes);
  std::string fd;
  while (std::getline(in, fd)) {
    EXPECT_TRUE(std::find(pipe_fds.begin(), pipe_fds.end(), fd) == pipe_fds.end()) << "leaked descriptor " << fd;
  }
}

TEST(Process, WaitTryWaitAndSignal) {
  auto child = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child);
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);

  // Where the kernel offers pidfds, one is owned and closed with its value.
  if (auto pidfd = child->open_pidfd()) {
    EXPECT_TRUE(pidfd->valid());
  }

  ASSERT_TRUE(child->send_signal(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  // The status is kept; the reaped pid must never be signalled again.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->signal, SIGTERM);
  EXPECT_FALSE(child->send_signal(SIGTERM));
}

TEST(Process, SearchPathFindsProgramsByName) {
  Command c("sh");
  c.search_path = true;
  c.arg("-c").arg("exit 7");
  auto out = run_capture(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 7);
}

TEST(Process, BoundedCaptureReadsAWholeAnswer) {
  auto out = run_capture_bounded(sh("printf 'a\\nb'; echo noise >&2; exit 3"),
                                 {.max_stdout_bytes = 16, .time_limit = std::chrono::seconds(10)});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->end, BoundedOutput::End::Exited);
  EXPECT_EQ(out->stdout_bytes, "a\nb");
  EXPECT_EQ(out->status.code, 3);
}

TEST(Process, BoundedCaptureStopsAChildPastItsLimits) {
  const struct {
    const char* script;
    BoundedOutput::End end;
    std::size_t kept;
    bool still_running;
  } cases[] = {
      {"yes", BoundedOutput::End::TooLarge, 1000, true},
      {"head -c 1001 /dev/zero", BoundedOutput::End::TooLarge, 1000, false},
      // exec: the kill reaches the sleeping program itself, none is left
      // behind holding this test's output.
      {"exec sleep 30", BoundedOutput::End::TimedOut, 0, true},
      // Output closed early, the child still running.
      {"exec >&-; exec sleep 30", BoundedOutput::End::TimedOut, 0, true},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto out = run_capture_bounded(sh(c.script), {.max_stdout_bytes = 1000, .time_limit = std::chrono::milliseconds(300)});
    ASSERT_TRUE(out) << c.script << ": " << out.error().message();
    EXPECT_EQ(out->end, c.end) << c.script;
    EXPECT_EQ(out->stdout_bytes.size(), c.kept) << c.script;
    if (c.still_running) {
      EXPECT_EQ(out->status.signal, SIGKILL) << c.script;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.script;
  }
  // Exactly at the limit is a whole answer.
  auto full = run_capture_bounded(sh("head -c 1000 /dev/zero"), {.max_stdout_bytes = 1000, .time_limit = std::chrono::seconds(10)});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->end, BoundedOutput::End::Exited);
  EXPECT_EQ(full->stdout_bytes.size(), 1000u);
}

// A child that writes on past the limit dies of SIGPIPE the moment its
// pipe closes: the kill must already have landed by then, however late it
// comes after the read stopped.
TEST(Process, BoundedCaptureKillsAChildBeforeItsPipeCloses) {
  g_held_kills = 0;
  g_hold_sigkill_ms = 300;
  auto out = run_capture_bounded(sh("yes"), {.max_stdout_bytes = 1000, .time_limit = std::chrono::seconds(10)});
  g_hold_sigkill_ms = 0;
  ASSERT_TRUE(out) << out.error().message();
  // The kill was held back once: the child had the time to see a closed
  // pipe, had it been closed.
  EXPECT_EQ(g_held_kills.load(), 1);
  EXPECT_EQ(out->end, BoundedOutput::End::TooLarge);
  EXPECT_EQ(out->status.signal, SIGKILL) << out->status.describe();
}

}  // namespace
}  // namespace tolvane::process
