#include "base/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/internal.h"

namespace tolvane::base {

StdoutWriter& StdoutWriter::instance() {
  static StdoutWriter writer;
  return writer;
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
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

Status StdoutWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  return write_locked(bytes);
}

Status StdoutWriter::write_locked(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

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
