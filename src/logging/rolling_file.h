#pragma once

// The log file: appends to one file and, once it has reached a size limit,
// moves it aside as <stem>.0.<ext> (newest) ... <stem>.<n-1>.<ext> (oldest)
// before the next write. Used by one thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::logging {

inline constexpr std::uint64_t LOG_FILE_MAX_SIZE = 10'485'760;
inline constexpr std::size_t LOG_FILE_COUNT = 5;


// Where lines end up: the rolling file, or a stand-in in tests.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual base::Status write(std::string_view bytes) = 0;
  virtual base::Status flush() = 0;
};

class RollingFile : public LineSink {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  // Opens (creating) the file at once; the open's I/O error otherwise.
  static base::Result<std::unique_ptr<RollingFile>> create(std::filesystem::path path, std::uint64_t max_size,
                                                           std::size_t max_files);
  // Writes the buffer (ignoring errors) and closes the file.
  ~RollingFile() override;

  base::Status write(std::string_view bytes) override;
  base::Status flush() override;

  std::uint64_t current_size() const { return current_size_; }

  // Slot 0 is the path itself; slot n is "<stem>.<n-1>.<ext>" beside it.
  static std::filesystem::path rotated_log_file_name(const std::filesystem::path& path, std::size_t slot);

 private:
  RollingFile(std::filesystem::path path, std::uint64_t max_size, std::size_t max_files)
      : path_(std::move(path)), max_size_(max_size), max_files_(max_files == 0 ? 1 : max_files) {}
  base::Status open();
  base::Status write_buffer();
  void close();
  base::Status rotate();

  std::filesystem::path path_;
  std::uint64_t max_size_;
  std::size_t max_files_;
  base::UniqueFd fd_;
  std::string buffer_;
  std::uint64_t current_size_ = 0;
};

}  // namespace tolvane::logging
