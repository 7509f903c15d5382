#pragma once

// The one process-wide writer of standard output. Plain lines and JSON
// messages both go through it, each whole text under one lock and as few
// writes as possible, so nothing interleaves or reorders.

#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::base {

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

// Writes the bytes as they are to standard output; a failure is the internal
// error "failed printing to stdout: <cause>".
void print_or_die(std::string_view text);

// The same for a plain line (the text and "\n").
void print_line_or_die(std::string_view text);

}  // namespace tolvane::base
