#include "base/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/interrupt.h"
#include "support.h"

namespace tolvane::base {
namespace {

using testing::status_in_child;

// Fills the pipe of `fd` up to the last byte, leaving the descriptor blocking.
bool fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  (void)!::write(fd, "x", 1);
  const bool full = errno == EAGAIN;
  return full && ::fcntl(fd, F_SETFL, flags) == 0;
}

std::string drain(int fd) {
  std::string got;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// A notice that waits for room in a full pipe ends when a request comes;
// a result written after the request is written whole all the same.
TEST(WriteAll, ANoticeGivesUpOnATerminationRequestAResultDoesNot) {
  const int status = status_in_child([] {
    install_interrupt_handlers();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0 || !fill(p[1])) return 10;
    std::thread sender([] {
      ::usleep(200'000);
      ::kill(::getpid(), SIGTERM);
    });
    auto notice = write_all(p[1], "Waiting for a lock\n", OnRequest::GiveUp);
    sender.join();
    if (notice || notice.error().message() != "Interrupted by signal 15") return 1;

    if (::fcntl(p[0], F_SETFL, O_NONBLOCK) != 0) return 11;
    if (drain(p[0]).find("Waiting") != std::string::npos) return 2;
    if (!write_all(p[1], "result\n")) return 3;
    return drain(p[0]) == "result\n" ? 0 : 4;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace tolvane::base
