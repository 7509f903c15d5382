#include "logging/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace tolvane::logging {
namespace fs = std::filesystem;

fs::path RollingFile::rotated_log_file_name(const fs::path& path, std::size_t slot) {
  if (slot == 0) return path;
  const fs::path name = path.filename();
  // std::filesystem already treats a leading dot as part of the stem.
  std::string stem = name.stem().string();
  std::string ext = name.has_extension() ? name.extension().string().substr(1) : std::string();
  if (stem.empty() || !base::is_valid_utf8(stem)) stem = "log";
  if (!name.has_extension() || !base::is_valid_utf8(ext)) ext = "log";
  return path.parent_path() / (stem + "." + std::to_string(slot - 1) + "." + ext);
}

base::Result<std::unique_ptr<RollingFile>> RollingFile::create(fs::path path, std::uint64_t max_size,
                                                               std::size_t max_files) {
  std::unique_ptr<RollingFile> file(new RollingFile(std::move(path), max_size, max_files));
  if (auto st = file->open(); !st) return base::fail(st.error());
  return file;
}

RollingFile::~RollingFile() {
  (void)write_buffer();
  close();
}

base::Status RollingFile::open() {
  if (fd_.valid()) return {};
  if (path_.has_parent_path()) {
    if (auto st = base::create_dir_all(path_.parent_path()); !st) return st;
  }
  int fd;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::fail(base::Error::io(errno));
  struct stat st {};
  current_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = base::UniqueFd(fd);
  // The buffer grows as lines are held back (none are for the first line of
  // a run, written through): reserved here, its 8 KiB would push the rest of
  // a short run's allocations onto another page of the heap.
  return {};
}

namespace {

// Writes as much of the bytes as the file takes: how many were written, and
// the error that stopped the rest.
std::pair<std::size_t, base::Status> write_prefix(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::fail(base::Error::io(errno))};
    }
    if (n == 0) return {done, base::fail(base::Error::io(EIO, "failed to write whole buffer"))};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

}  // namespace

base::Status RollingFile::write_buffer() {
  if (!fd_.valid() || buffer_.empty()) return {};
  // Only what reached the file leaves the buffer: when a full disk stops the
  // write inside a line, the rest of that line is the first thing the next
  // flush writes, so the file never holds a cut line followed by another,
  // and the complete lines behind it are not lost.
  auto [written, status] = write_prefix(fd_.get(), buffer_);
  buffer_.erase(0, written);
  return status;
}

void RollingFile::close() {
  fd_ = base::UniqueFd();
}

base::Status RollingFile::flush() { return write_buffer(); }

base::Status RollingFile::rotate() {
  if (auto st = write_buffer(); !st) return st;
  close();
  current_size_ = 0;
  // unlink, not remove: a folder in the way must stay (and the rename then
  // reports it); a missing oldest file is fine.
  (void)::unlink(rotated_log_file_name(path_, max_files_).c_str());
  for (std::size_t slot = max_files_; slot >= 1; --slot) {
    const fs::path from = rotated_log_file_name(path_, slot - 1);
    const fs::path to = rotated_log_file_name(path_, slot);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int e = errno;
      if (e == ENOENT) continue;
      const std::string line = "WARNING: Failed to rotate logfile " + base::display_path(path_) + ": " +
                               base::Error::io(e).message() + "\n";
      (void)base::write_all(STDERR_FILENO, line);
      break;
    }
  }
  return {};
}

base::Status RollingFile::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (current_size_ >= max_size_) {
    if (auto st = rotate(); !st) return st;
  }
  if (auto st = open(); !st) return st;
  // A failed flush loses this line only; the accepted ones stay buffered.
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) {
    if (auto st = write_buffer(); !st) return st;
  }
  if (bytes.size() >= BUFFER_SIZE) {
    // The buffer is empty here: a long line goes straight to the file.
    auto [written, status] = write_prefix(fd_.get(), bytes);
    if (!status) {
      if (written == 0) return status;
      // The file now ends inside this line: its rest waits in the buffer.
      buffer_.assign(bytes.substr(written));
      current_size_ += bytes.size();
      return status;
    }
  } else {
    buffer_.append(bytes);
  }
  current_size_ += bytes.size();
  return {};
}

}  // namespace tolvane::logging
