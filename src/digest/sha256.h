#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace tolvane::digest {

// SHA-256 of bytes fed in pieces, for data that streams past once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // 64 lowercase hexadecimal digits; call once, after the last update. A
  // failed update or final step is an error, never a digest.
  base::Result<std::string> hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  bool failed_ = false;
};

// SHA-256 of bytes fed in pieces, computed on a thread of its own so that
// the caller's receiving and writing overlap with the hashing: the same
// contract as `Sha256`. Each update copies the bytes into one of a few
// buffers of fixed size (the caller's memory is free again at return) and
// waits only while every buffer is still queued for hashing. The thread is
// started at the first full buffer, so a small input is hashed inline; a
// thread that cannot be started leaves the hashing inline. Up to the first
// chunk's worth, bytes are hashed inline as they come, without a copy.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  // Stops the thread without hashing what is still queued.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  void update(const void* data, std::size_t size);
  // Waits for the queued buffers, then as `Sha256::hex`.
  base::Result<std::string> hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of the whole file (symbolic links followed), as 64 lowercase
// hexadecimal digits. Open and read errors are returned unchanged.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tolvane::digest
