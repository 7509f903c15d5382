#include "process/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace tolvane::process {
namespace {

Command sh(std::string script) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script));
  return c;
}

// The hexadecimal mask of a "Sig...:" line of /proc/<pid>/status.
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
  char path[] = "/tmp/tv-process-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
  close(fd);
  auto child = spawn(Command(path));
  unlink(path);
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
  setenv("TV_PROCESS_DROP", "dropped", 1);
  setenv("TV_PROCESS_SET", "old", 1);
  Command c = sh("echo \"${TV_PROCESS_KEEP-unset}|${TV_PROCESS_DROP-unset}|${TV_PROCESS_SET-unset}|${TV_PROCESS_NEW-unset}\"");
  c.env("TV_PROCESS_SET", "new").env_remove("TV_PROCESS_DROP").env("TV_PROCESS_NEW", "a=b");
  auto out = run_capture(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "kept|unset|new|a=b\n");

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

  auto pidfd = child->open_pidfd();
  if (pidfd) close(*pidfd);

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
      {"sleep 30", BoundedOutput::End::TimedOut, 0, true},
      // Output closed early, the child still running.
      {"exec >&-; sleep 30", BoundedOutput::End::TimedOut, 0, true},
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

}  // namespace
}  // namespace tolvane::process
