#include "base/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "base/lock.h"
#include "base/maker_name.h"

namespace tolvane::base {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t UNPUBLISHED_RANDOM = 6;

// The home of the lock files in `dir`.
fs::path home_of(const fs::path& dir) {
  const fs::path normal = dir.lexically_normal();
  return (normal.has_filename() ? normal : normal.parent_path()).parent_path();
}

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// Opens what may be a lock file without ever blocking (a FIFO would hold
// the open) or following a link; invalid unless it is a regular file of
// this user.
UniqueFd open_lock_file(int dir, const char* name) {
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_regular_file(st)) return UniqueFd();
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Looked at again: the name may have been given to another file since.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !own_regular_file(st)) return UniqueFd();
  return fd;
}

enum class Published { Yes, Gone };

// Gives the locked file `unpublished` a run's name in `dir`: a link under
// a name not yet taken, or on a file system without hard links (FAT) a
// rename that never replaces. Gone when a sweep took the file away before
// it was locked.
Result<std::pair<Published, fs::path>> publish(const fs::path& unpublished, const fs::path& dir) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path path = dir / name_by_this_process(RUN_LOCK_PREFIX);
    if (::link(unpublished.c_str(), path.c_str()) == 0) {
      ::unlink(unpublished.c_str());
      return std::pair{Published::Yes, std::move(path)};
    }
    if ((errno == EPERM || errno == EOPNOTSUPP) &&
        ::renameat2(AT_FDCWD, unpublished.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return std::pair{Published::Yes, std::move(path)};
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::pair{Published::Gone, fs::path()};
    return fail(at_path(Error::io(errno), path));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist at path " + quoted_path(dir)));
}

}  // namespace

bool run_lock_name(std::string_view name) { return name.starts_with(RUN_LOCK_PREFIX) && maker_of_name(name); }

bool unpublished_run_lock_name(std::string_view name) {
  if (!name.starts_with(UNPUBLISHED_RUN_LOCK_PREFIX)) return false;
  const std::string_view random = name.substr(UNPUBLISHED_RUN_LOCK_PREFIX.size());
  return random.size() == UNPUBLISHED_RANDOM && drawn_name_chars(random);
}

Result<RunLock> RunLock::take(const fs::path& dir) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const fs::path unpublished = dir / (std::string(UNPUBLISHED_RUN_LOCK_PREFIX) + random_name_chars(UNPUBLISHED_RANDOM));
    UniqueFd fd(::open(unpublished.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fail(at_path(Error::io(errno), unpublished));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::unlink(unpublished.c_str());
      if (err == EWOULDBLOCK) continue;  // a sweep took it for a killed run's: another name
      return fail(at_path(Error::io(err), unpublished));
    }
    auto published = publish(unpublished, dir);
    if (!published) {
      ::unlink(unpublished.c_str());
      return fail(published.error());
    }
    if (published->first == Published::Yes) return RunLock(std::move(published->second), std::move(fd));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist at path " + quoted_path(dir)));
}

RunLock::RunLock(RunLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}

RunLock::~RunLock() {
  if (fd_.valid()) ::unlink(path_.c_str());
}

Status RunLock::note_folder(const fs::path& folder) {
  const fs::path home = home_of(path_.parent_path());
  std::string line = is_within(folder, home) ? folder.lexically_relative(home).native() : folder.native();
  line += '\0';
  return write_all(fd_.get(), line);
}

fs::path noted_folder(const fs::path& dir, const fs::path& note) {
  if (note.is_absolute()) return note;
  const fs::path home = home_of(dir);
  return note == "." ? home : home / note;
}

std::optional<RunLockFile> read_run_lock(int dir, std::string_view name) {
  const UniqueFd fd = open_lock_file(dir, std::string(name).c_str());
  if (!fd.valid()) return std::nullopt;
  RunLockFile file;
  file.held = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (file.held) return file;
  std::string noted;
  char buf[4096];
  while (noted.size() < RUN_LOCK_READ_LIMIT) {
    const ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, RUN_LOCK_READ_LIMIT - noted.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    noted.append(buf, static_cast<std::size_t>(got));
  }
  // A note cut off (by the limit, or by a kill while it was written) is
  // dropped, and so are empty ones, which no run writes.
  for (std::size_t start = 0, end = 0; (end = noted.find('\0', start)) != std::string::npos; start = end + 1) {
    if (end > start) file.noted_folders.emplace_back(noted.substr(start, end - start));
  }
  return file;
}

void remove_unheld_run_lock(const fs::path& path) {
  const UniqueFd fd = open_lock_file(AT_FDCWD, path.c_str());
  if (fd.valid() && try_lock_exclusive(fd.get())) ::unlink(path.c_str());
}

}  // namespace tolvane::base
