#include "base/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/stdout.h"
#include "base/utf8.h"

namespace tolvane::base {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NAME_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NAME_ATTEMPTS = 1 << 16;

Error at_path(const Error& io, const fs::path& path) {
  return Error::io(io.os_errno(), io.message() + " at path " + quoted_path(path));
}

Result<fs::path> absolute_from_cwd(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(Error::io(ec.value()));
  return path.empty() ? cwd : cwd / path;
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (const char c : utf8_lossy(path.native())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string random_name_chars(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::array<unsigned char, 32> bytes{};
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got <= 0) continue;  // interrupted; the kernel's pool never runs dry
    for (ssize_t i = 0; i < got && out.size() < length; ++i) {
      // 248 = 4 * 62: drop the bytes that would bias the draw.
      if (bytes[i] < 248) out += NAME_CHARS[bytes[i] % NAME_CHARS.size()];
    }
  }
  return out;
}

Result<fs::path> system_temp_dir() {
  if (auto tmpdir = env_raw("TMPDIR")) return absolute_from_cwd(fs::path(*tmpdir));
  return fs::path("/tmp");
}

Result<TempDir> TempDir::create_in(const fs::path& parent, std::string_view prefix) {
  auto base = absolute_from_cwd(parent);
  if (!base) return fail(at_path(base.error(), parent));
  fs::path tried;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    tried = *base / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + random_name_chars(6));
    if (::mkdir(tried.c_str(), 0700) == 0) return TempDir(tried);
    if (errno != EEXIST) return fail(at_path(Error::io(errno), tried));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist at path " + quoted_path(*base)));
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto parent = system_temp_dir();
  if (!parent) return fail(parent.error());
  return create_in(*parent, prefix);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

namespace {

// The names in the open folder `fd`, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int fd) {
  // fdopendir takes the descriptor it is given: it gets a copy.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::io(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return fail(Error::io(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::io(err));
  return names;
}

// Opens the folder `name` in `parent`, opening it up for its owner when
// needed.
UniqueFd open_subfolder(int parent, const char* name) {
  UniqueFd sub(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid() && errno == EACCES) {
    (void)::fchmodat(parent, name, 0700, 0);
    sub = UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st{};
  if (sub.valid() && ::fstat(sub.get(), &st) == 0 && (st.st_mode & 0700) != 0700) {
    (void)::fchmod(sub.get(), (st.st_mode & 07777) | 0700);
  }
  return sub;
}

// Removes everything inside the folder open as `dir`. A descriptor per
// level would leave a tree deeper than the descriptor limit behind, so the
// folder's own is let go while a subfolder is emptied and taken again
// through the subfolder's "..", which must lead back to the same folder.
Status remove_contents(UniqueFd& dir) {
  struct stat self{};
  if (::fstat(dir.get(), &self) != 0) return fail(Error::io(errno));
  auto names = folder_names(dir.get());
  if (!names) return fail(names.error());
  Status status;
  for (const auto& name : *names) {
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      if (status) status = fail(Error::io(errno));
      continue;
    }
    UniqueFd sub = open_subfolder(dir.get(), name.c_str());
    if (!sub.valid()) {
      if (status) status = fail(Error::io(errno));
      continue;
    }
    dir = UniqueFd();
    Status inner = remove_contents(sub);
    UniqueFd up(::openat(sub.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat back{};
    if (!up.valid() || ::fstat(up.get(), &back) != 0) return fail(Error::io(errno));
    // Moved meanwhile: what ".." is now is not ours to remove from.
    if (back.st_dev != self.st_dev || back.st_ino != self.st_ino) return fail(Error::io(ESTALE));
    dir = std::move(up);
    if (!inner && status) status = inner;
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && status) {
      status = fail(Error::io(errno));
    }
  }
  return status;
}

}  // namespace

Status remove_tree(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return fail(Error::io(errno));
  UniqueFd dir = open_subfolder(AT_FDCWD, path.c_str());
  if (!dir.valid()) return fail(Error::io(errno));
  Status inner = remove_contents(dir);
  dir = UniqueFd();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return inner ? fail(Error::io(errno)) : inner;
  return inner;
}

namespace {

fs::path staged_name_for(const fs::path& destination) {
  return destination.parent_path() /
         (std::string(STAGED_PREFIX) + std::to_string(::getpid()) + "-" + random_name_chars(6));
}

}  // namespace

namespace {

Result<std::pair<fs::path, int>> open_staged(const fs::path& destination, mode_t open_mode) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path staged = staged_name_for(destination);
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, open_mode);
    if (fd >= 0) return std::pair{std::move(staged), fd};
    if (errno != EEXIST) return fail(Error::io(errno));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist"));
}

}  // namespace

Result<StagedFile> StagedFile::create(const fs::path& destination, mode_t mode) {
  auto opened = open_staged(destination, 0600);
  if (!opened) return fail(opened.error());
  StagedFile file(std::move(opened->first), destination, opened->second);
  if (auto m = file.set_mode(mode); !m) return fail(m.error());
  return file;
}

Result<StagedFile> StagedFile::create_default(const fs::path& destination) {
  auto opened = open_staged(destination, 0666);
  if (!opened) return fail(opened.error());
  return StagedFile(std::move(opened->first), destination, opened->second);
}

Result<StagedFile> StagedFile::adopt(const fs::path& source, const fs::path& destination) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path staged = staged_name_for(destination);
    // RENAME_NOREPLACE: never take the place of another staged file.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, staged.c_str(), RENAME_NOREPLACE) == 0) {
      return StagedFile(std::move(staged), destination, -1);
    }
    if (errno == EEXIST) continue;
    return fail(Error::io(errno));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist"));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : staged_(std::move(other.staged_)),
      destination_(std::move(other.destination_)),
      fd_(other.fd_),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    close_fd();
    if (!committed_) ::unlink(staged_.c_str());
    staged_ = std::move(other.staged_);
    destination_ = std::move(other.destination_);
    fd_ = other.fd_;
    committed_ = other.committed_;
    other.fd_ = -1;
    other.committed_ = true;
  }
  return *this;
}

StagedFile::~StagedFile() {
  close_fd();
  if (!committed_) ::unlink(staged_.c_str());
}

void StagedFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status StagedFile::write(std::string_view bytes) { return write_all(fd_, bytes); }

Status StagedFile::copy_from(int source_fd, std::uint64_t size) {
  loff_t in_off = 0;
  loff_t out_off = 0;
  // Chunks of 64 MiB: a termination request is looked at between them.
  constexpr std::uint64_t CHUNK = 1u << 26;
  while (static_cast<std::uint64_t>(in_off) < size) {
    if (auto go_on = check_interrupted(); !go_on) return go_on;
    const std::uint64_t left = size - static_cast<std::uint64_t>(in_off);
    ssize_t n = ::copy_file_range(source_fd, &in_off, fd_, &out_off, left > CHUNK ? CHUNK : left, 0);
    if (n > 0) continue;
    if (n == 0) return fail(Error::io(EIO, "file shrank while it was copied"));
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
      return fail(Error::io(errno));
    }
    // Refused by this pair of file systems: copy the rest through a buffer.
    std::vector<char> buf(1 << 17);
    while (static_cast<std::uint64_t>(in_off) < size) {
      if (auto go_on = check_interrupted(); !go_on) return go_on;
      ssize_t r = ::pread(source_fd, buf.data(), buf.size(), in_off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::io(errno));
      if (r == 0) return fail(Error::io(EIO, "file shrank while it was copied"));
      if (auto w = write_all(fd_, std::string_view(buf.data(), static_cast<std::size_t>(r))); !w) return w;
      in_off += r;
    }
  }
  return {};
}

Status StagedFile::set_mode(mode_t mode) {
  const int rc = fd_ >= 0 ? ::fchmod(fd_, mode & 0777) : ::chmod(staged_.c_str(), mode & 0777);
  if (rc != 0) return fail(Error::io(errno));
  return {};
}

void StagedFile::start_writeback() {
  // Advisory: a refusal only means the later sync does all the work.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status StagedFile::sync() {
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0) return fail(Error::io(errno));
    return {};
  }
  return sync_file(staged_);
}

Status StagedFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail(Error::io(errno));
  return {};
}

Status StagedFile::commit() {
  if (fd_ >= 0 && ::close(fd_) != 0) {
    fd_ = -1;
    return fail(Error::io(errno));
  }
  fd_ = -1;
  if (::rename(staged_.c_str(), destination_.c_str()) != 0) return fail(Error::io(errno));
  committed_ = true;
  return {};
}

Status sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::io(err));
  return {};
}

Status write_file_staged(const fs::path& destination, std::string_view bytes) {
  auto staged = StagedFile::create_default(destination);
  if (!staged) return fail(staged.error());
  if (auto w = staged->write(bytes); !w) return w;
  if (auto s = staged->sync(); !s) return s;
  return staged->commit();
}

namespace {

bool name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A process that no longer exists; one of another user still counts as
// running.
bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::optional<pid_t> maker_of_name(std::string_view name) {
  constexpr std::size_t RANDOM = 6;
  if (name.size() < RANDOM + 3) return std::nullopt;
  const std::string_view random = name.substr(name.size() - RANDOM);
  for (const char c : random) {
    if (!name_char(c)) return std::nullopt;
  }
  std::string_view rest = name.substr(0, name.size() - RANDOM);
  if (!rest.ends_with('-')) return std::nullopt;
  rest.remove_suffix(1);
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(dash + 1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

namespace {

std::vector<std::string> abandoned_names(const fs::path& dir, bool staged_only) {
  std::vector<std::string> abandoned;
  (void)for_each_dir_entry(dir, [&](std::string_view name) {
    if (staged_only && !name.starts_with(STAGED_PREFIX)) return true;
    const auto pid = maker_of_name(name);
    if (pid && process_gone(*pid)) abandoned.emplace_back(name);
    return true;
  });
  return abandoned;
}

constexpr std::string_view RUN_LOCK_PREFIX = "run-";

bool run_lock_name(std::string_view name) { return name.starts_with(RUN_LOCK_PREFIX) && maker_of_name(name); }

}  // namespace

void remove_abandoned_staged_files(const fs::path& dir) {
  for (const auto& name : abandoned_names(dir, true)) ::unlink((dir / name).c_str());
}

Result<RunLock> RunLock::take(const fs::path& dir) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const fs::path path =
        dir / (std::string(RUN_LOCK_PREFIX) + std::to_string(::getpid()) + "-" + random_name_chars(6));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(at_path(Error::io(errno), path));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) continue;  // a sweep judging it looks at it: another name
      return fail(at_path(Error::io(err), path));
    }
    // A sweep may have taken the file for an ended run's between its
    // creation and the lock: a lock on a removed file shows nothing.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return RunLock(path, fd);
    ::close(fd);
  }
  return fail(Error::io(EEXIST, "too many temporary files exist at path " + quoted_path(dir)));
}

RunLock::RunLock(RunLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

RunLock::~RunLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

Status RunLock::note_folder(const fs::path& folder) {
  std::string line = folder.native();
  line += '\0';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t put = ::write(fd_, rest.data(), rest.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

RunLocks RunLocks::read(const fs::path& dir) {
  RunLocks runs;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return runs;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!run_lock_name(name)) continue;
    const pid_t pid = *maker_of_name(name);
    const int fd = ::openat(::dirfd(d), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) {
      std::string noted;
      char buf[4096];
      ssize_t got = 0;
      while ((got = ::read(fd, buf, sizeof buf)) > 0) noted.append(buf, static_cast<std::size_t>(got));
      for (std::size_t start = 0, end = 0; (end = noted.find('\0', start)) != std::string::npos; start = end + 1) {
        runs.dead_folders_.emplace_back(noted.substr(start, end - start));
      }
    }
    ::close(fd);
    (held ? runs.alive_ : runs.dead_).push_back(pid);
  }
  ::closedir(d);
  return runs;
}

bool RunLocks::abandoned(pid_t pid) const {
  return std::find(dead_.begin(), dead_.end(), pid) != dead_.end() &&
         std::find(alive_.begin(), alive_.end(), pid) == alive_.end();
}

void remove_abandoned_staged_files(const fs::path& dir, const RunLocks& runs,
                                   const std::function<bool(const fs::path&)>& may_remove) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(STAGED_PREFIX)) continue;
    if (const auto pid = maker_of_name(name); pid && runs.abandoned(*pid)) abandoned.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : abandoned) {
    if (may_remove(dir / name)) ::unlink((dir / name).c_str());
  }
}

void remove_abandoned_entries(const fs::path& dir, const RunLocks& runs) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> abandoned;
  std::vector<std::string> locks;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    const auto pid = maker_of_name(name);
    if (!pid || !runs.abandoned(*pid)) continue;
    (run_lock_name(name) ? locks : abandoned).emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : abandoned) (void)remove_tree(dir / name);
  // Only a lock file that is still not held: a run of the same number may
  // have begun since the locks were read.
  for (const auto& name : locks) {
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace tolvane::base
