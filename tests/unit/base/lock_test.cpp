#include "base/lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace tolvane::base
