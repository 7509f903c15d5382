#pragma once

// A plain file descriptor that closes itself, and writing to one.

#include <string_view>
#include <utility>

#include "base/error.h"

namespace tolvane::base {

// Owns one descriptor (none when negative) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it, to an owner that closes it
  // by other means (a folder listing's closedir).
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now and returns the close's own failure (the last
  // write to a file may only fail there). Holding none is success.
  Status close();

 private:
  int fd_ = -1;
};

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

// Writes all bytes to `fd`, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view bytes, OnRequest on_request = OnRequest::KeepWriting);

}  // namespace tolvane::base
