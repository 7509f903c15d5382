/*
 * Reads one regular file into a string under a size limit. The open descriptor is checked for type
 * and size first, then read in chunks until the end, with the limit applied again to the running
 * total.
 */
#include "registry/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"

namespace tolvane::registry {

base::Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::io(errno));
  const base::UniqueFd closer(fd);
  // Asks the descriptor and not the path, so the file checked is the file read even if the path is
  // replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::fail(base::Error::io(errno));
  if (!S_ISREG(st.st_mode)) {
    return base::fail(base::Error::io(EINVAL, fmt::format("{} is not a regular file", base::display_path(path))));
  }
  auto too_large = [&] {
    return base::fail(
        base::Error::io(EFBIG, fmt::format("{} is larger than {} bytes", base::display_path(path), limit)));
  };
  // Refuses early, before anything is read; a file of exactly `limit` bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::fail(base::Error::io(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > limit) return too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tolvane::registry
