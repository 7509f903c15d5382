#pragma once

// The one process-wide writer of standard output. Plain lines and JSON
// messages both go through it, each whole text under one lock and as few
// writes as possible, so nothing interleaves or reorders.

#include <mutex>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

// What a write that waits for room in its file does once a termination
// request (base/interrupt.h) is recorded.
enum class OnRequest {
  // A result: written whole.
  KeepWriting,
  // A notice: a full pipe or a stopped terminal must not hold up the end of
  // a run that was asked to stop. The write ends with the request's error,
  // whatever moment it lands (REQUEST_LOOK_INTERVAL); what was not written
  // yet is dropped.
  GiveUp,
};

class StdoutWriter {
 public:
  static StdoutWriter& instance();

  // Writes all bytes under the lock. Returns the first I/O error.
  Status write(std::string_view bytes, OnRequest on_request = OnRequest::KeepWriting);

  // For callers that must write several pieces as one unit.
  std::mutex& mutex() { return mutex_; }
  // Writes without taking the lock; the caller holds `mutex()`.
  Status write_locked(std::string_view bytes, OnRequest on_request = OnRequest::KeepWriting);

 private:
  StdoutWriter() = default;
  std::mutex mutex_;
};

// Writes all bytes to a file descriptor, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view bytes, OnRequest on_request = OnRequest::KeepWriting);

// Writes the bytes as they are to standard output; a failure is the internal
// error "failed printing to stdout: <cause>".
void print_or_die(std::string_view text);

// The same for a plain line (the text and "\n").
void print_line_or_die(std::string_view text);

}  // namespace tolvane::base
