#include "base/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "base/maker_name.h"
#include "base/stdout.h"

namespace tolvane::base {

namespace fs = std::filesystem;

bool run_lock_name(std::string_view name) { return name.starts_with(RUN_LOCK_PREFIX) && maker_of_name(name); }

Result<RunLock> RunLock::take(const fs::path& dir) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const fs::path path = dir / name_by_this_process(RUN_LOCK_PREFIX);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fail(at_path(Error::io(errno), path));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a sweep judging it looks at it: another name
      return fail(at_path(Error::io(errno), path));
    }
    // A sweep may have taken the file for an ended run's between its
    // creation and the lock: a lock on a removed file shows nothing.
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return RunLock(path, std::move(fd));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist at path " + quoted_path(dir)));
}

RunLock::RunLock(RunLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}

RunLock::~RunLock() {
  if (fd_.valid()) ::unlink(path_.c_str());
}

Status RunLock::note_folder(const fs::path& folder) {
  std::string line = folder.native();
  line += '\0';
  return write_all(fd_.get(), line);
}

std::optional<RunLockFile> read_run_lock(int dir, std::string_view name) {
  const UniqueFd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  RunLockFile file;
  file.held = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (file.held) return file;
  std::string noted;
  char buf[4096];
  ssize_t got = 0;
  while ((got = ::read(fd.get(), buf, sizeof buf)) > 0) noted.append(buf, static_cast<std::size_t>(got));
  for (std::size_t start = 0, end = 0; (end = noted.find('\0', start)) != std::string::npos; start = end + 1) {
    file.noted_folders.emplace_back(noted.substr(start, end - start));
  }
  return file;
}

void remove_ended_run_lock(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
}

}  // namespace tolvane::base
