#pragma once

// A plain file descriptor that closes itself.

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

}  // namespace tolvane::base
