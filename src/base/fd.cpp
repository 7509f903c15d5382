/*
 * Closes an owned descriptor at most once, with -1 marking an owner that holds none, and writes
 * whole buffers in a loop. When told to give up, each turn first checks for a termination request,
 * then waits a bounded time for room.
 */
#include "base/fd.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/interrupt.h"

namespace tolvane::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // The field is emptied before the close runs, so even a failed close leaves no number behind for
  // the destructor to close again.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(Error::io(errno));
  return {};
}

Status write_all(int fd, std::string_view bytes, OnRequest on_request) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t chunk = left;
    if (on_request == OnRequest::GiveUp) {
      if (auto go_on = check_interrupted(); !go_on) return go_on;
      // Written only once there is room, and no more than a pipe then takes
      // whole, so the write itself does not block.
      struct pollfd room{fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, static_cast<int>(REQUEST_LOOK_INTERVAL.count()));
      if (ready < 0 && errno != EINTR) return fail(Error::io(errno));
      // A timeout or EINTR writes nothing and returns to the request check.
      if (ready <= 0) continue;
      chunk = std::min<std::size_t>(left, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) return fail(Error::io(EIO, "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolvane::base
