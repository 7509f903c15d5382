#include "base/stdout.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/internal.h"
#include "base/interrupt.h"

namespace tolvane::base {

StdoutWriter& StdoutWriter::instance() {
  static StdoutWriter writer;
  return writer;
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

Status StdoutWriter::write(std::string_view bytes, OnRequest on_request) {
  std::lock_guard lock(mutex_);
  return write_locked(bytes, on_request);
}

Status StdoutWriter::write_locked(std::string_view bytes, OnRequest on_request) {
  return write_all(STDOUT_FILENO, bytes, on_request);
}

void print_or_die(std::string_view text) {
  if (auto st = StdoutWriter::instance().write(text); !st) {
    internal_error("failed printing to stdout: " + st.error().message());
  }
}

void print_line_or_die(std::string_view text) {
  std::string line(text);
  line += '\n';
  print_or_die(line);
}

}  // namespace tolvane::base
