/*
 * Sends text to standard output through one shared writer, whose mutex is held until the whole
 * text is written or fails.
 */
#include "base/stdout.h"

#include <unistd.h>

#include <string>

#include "base/internal.h"

namespace tolvane::base {

StdoutWriter& StdoutWriter::instance() {
  static StdoutWriter writer;
  return writer;
}

Status StdoutWriter::write(std::string_view bytes, OnRequest on_request) {
  std::lock_guard lock(mutex_);
  return write_locked(bytes, on_request);
}

// A caller holding `mutex()` must use this: `write` would lock the non-recursive mutex again.
Status StdoutWriter::write_locked(std::string_view bytes, OnRequest on_request) {
  return write_all(STDOUT_FILENO, bytes, on_request);
}

void print_or_die(std::string_view text) {
  if (auto st = StdoutWriter::instance().write(text); !st) {
    internal_error("failed printing to stdout: " + st.error().message());
  }
}

void print_line_or_die(std::string_view text) {
  // Joined first, so text and newline go out under one lock.
  std::string line(text);
  line += '\n';
  print_or_die(line);
}

}  // namespace tolvane::base
