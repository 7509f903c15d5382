#include "base/lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using testing::status_in_child;

// A child process that holds an exclusive flock on `path` until `release`
// is closed; returns its pid once the lock is taken.
pid_t hold_lock_in_child(const fs::path& path, int release[2]) {
  int ready[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte;
  const bool taken = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return taken ? pid : -1;
}

TEST(LockHolder, NamesTheOtherProcessHoldingTheLockAndNeverThisOne) {
  const fs::path path = fs::path(::testing::TempDir()) / ("lock-holder-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lock_holder(fd), 0) << "nobody holds it";

  int release[2];
  const pid_t holder = hold_lock_in_child(path, release);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(lock_holder(fd), holder);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);

  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(lock_holder(fd), 0) << "this process's own lock is not another holder";
  ::close(fd);
  fs::remove(path);
}

class LockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::path(::testing::TempDir()) / ("lock-wait-" + std::to_string(::getpid()));
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    holder_ = hold_lock_in_child(path_, release_);
    ASSERT_GT(holder_, 0);
  }
  void TearDown() override {
    if (release_[1] >= 0) ::close(release_[1]);
    if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
    ::close(fd_);
    fs::remove(path_);
  }
  void let_go() { ::close(std::exchange(release_[1], -1)); }

  fs::path path_;
  int fd_ = -1;
  int release_[2] = {-1, -1};
  pid_t holder_ = 0;
};

// Whether a thread of this process waits, blocked, for a flock on the file
// of `fd` (a waiter's line in the kernel's lock table carries "->").
bool waits_for_lock(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  std::ifstream table("/proc/locks");
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, pid, id;
    fields >> number >> arrow >> kind >> advisory >> mode >> pid >> id;
    if (arrow == "->" && kind == "FLOCK" && pid == std::to_string(::getpid()) && id == file) return true;
  }
  return false;
}

// A request that lands after the wait last looked at it and just before it
// blocks is not there to cut the blocking call short. Here the waiting
// thread blocks the termination signals, so another thread takes the
// request once the wait is blocked in the kernel: only the wait's own
// periodic wake-up can end it, while the other process still holds the
// lock.
TEST_F(LockWait, ARequestThatLandsJustBeforeTheWaitBlocksEndsIt) {
  const int status = status_in_child([&] {
    install_interrupt_handlers();
    std::promise<Status> waited;
    std::future<Status> result = waited.get_future();
    std::thread waiter([&] {
      sigset_t requests;
      ::sigemptyset(&requests);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&requests, sig);
      ::pthread_sigmask(SIG_BLOCK, &requests, nullptr);
      waited.set_value(lock_exclusive(fd_, std::chrono::hours(1), nullptr));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waits_for_lock(fd_)) {
      // The thread never came to block: the process ends with it.
      if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::raise(SIGTERM);  // taken by this thread, the only one that lets it in
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ::_exit(4);
    waiter.join();
    const Status taken = result.get();
    if (taken) return 1;
    return taken.error().message() == "Interrupted by signal 15" ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// The wait is told once, with the holder, takes the lock once it frees,
// and leaves nothing of its wake-ups behind: the signal is not blocked, and
// no blocking call after the wait is cut short.
TEST_F(LockWait, TakesTheFreedLockAndLeavesTheThreadAsItWas) {
  std::vector<pid_t> told;
  auto taken = lock_exclusive(fd_, std::chrono::milliseconds(100), [&](pid_t holder) {
    told.push_back(holder);
    let_go();
  });
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(told, std::vector<pid_t>{holder_});
  const int other = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is held here";
  ::close(other);

  sigset_t blocked;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_EQ(::sigismember(&blocked, SIGRTMIN), 0);
  EXPECT_EQ(::poll(nullptr, 0, 300), 0) << "a wake-up reached a call after the wait";
}

}  // namespace
}  // namespace tolvane::base
