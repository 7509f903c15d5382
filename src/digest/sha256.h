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

// SHA-256 of the whole file (symbolic links followed), as 64 lowercase
// hexadecimal digits. Open and read errors are returned unchanged.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tolvane::digest
