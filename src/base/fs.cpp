/*
 * Makes folders, resolves paths, walks directories and words path errors. Resolution asks the
 * kernel for an open file's name first and falls back to realpath only where that name cannot be
 * used; resolved folders and the executable's link are remembered for the whole process. The
 * directory walk pulls raw records through one buffer, and since its end and its failure look
 * alike to the caller, the status has to be asked once the entries run out.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/utf8.h"

namespace tolvane::base {

Status create_dir_all(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  // Mostly it is there: a look costs less than a refused mkdir (which
  // locks the parent folder for a change) and a look after it.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  // With only "a" present, "a/b/c" fails with ENOENT, the call for "a/b" creates that folder, and
  // the second mkdir then succeeds. The comparison with the parent stops the recursion at "/",
  // which is its own parent.
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path(), mode); !parent) return parent;
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Another thread or process may have made the folder since the first look, which counts as
  // success. The errno was saved in err because this stat may overwrite it.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(Error::io(err));
}

namespace {

// The kernel's name of the file that `path` opens, read back from
// /proc/self/fd: one look-up of the whole path where realpath(3) reads every
// component's link anew (one readlink per component, each walking the path
// from the root again). None where the kernel's name is not a live absolute
// path (no /proc, a file removed meanwhile, a file outside the process's
// root) or does not fit: realpath(3) decides those.
std::optional<std::filesystem::path> kernel_path(const std::filesystem::path& path, int& error) {
  // O_PATH: nothing is opened for reading, so a FIFO or a device has no say.
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    return std::nullopt;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  char text[PATH_MAX];
  const ssize_t n = ::readlink(link, text, sizeof text);
  struct stat st{};
  const bool live = ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0;
  // readlink cuts a long name without an error, so a completely filled buffer counts as not
  // fitting. The error stays 0 on this return, which sends real_path on to realpath.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text || !live || text[0] != '/') return std::nullopt;
  return std::filesystem::path(std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  int error = 0;
  if (auto named = kernel_path(path, error)) return std::move(*named);
  // What cannot be opened fails as realpath(3) fails for it (a missing
  // component, a loop, a component that is not a folder, no search right).
  if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == ENAMETOOLONG) {
    return fail(Error::io(error));
  }
  // Reached when the kernel's name was unusable, or when the open failed for a reason that says
  // nothing about the path, such as EMFILE.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(Error::io(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::filesystem::path> real_path_of_folder(const std::filesystem::path& dir) {
  struct Known {
    dev_t dev;
    ino_t ino;
    std::filesystem::path resolved;
  };
  static std::mutex mutex;
  static std::map<std::string, Known, std::less<>> known;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::io(errno));
  {
    const std::lock_guard lock(mutex);
    // The text of a path alone is not enough: a link may be repointed, or a relative path read
    // from another working folder. Device and inode must match as well.
    if (auto found = known.find(dir.native());
        found != known.end() && found->second.dev == st.st_dev && found->second.ino == st.st_ino) {
      return found->second.resolved;
    }
  }
  auto resolved = real_path(dir);
  if (!resolved) return resolved;
  // The lock is not held while resolving, so two threads may resolve the same folder at once; the
  // later one simply replaces the entry.
  const std::lock_guard lock(mutex);
  known.insert_or_assign(dir.native(), Known{st.st_dev, st.st_ino, *resolved});
  return resolved;
}

Result<std::filesystem::path> executable_link() {
  static const Result<std::filesystem::path> link = []() -> Result<std::filesystem::path> {
    std::string text(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink("/proc/self/exe", text.data(), text.size());
      if (n < 0) return fail(Error::io(errno));
      // A result that fills the buffer may be cut short, so only a shorter one is accepted;
      // otherwise the size doubles, from 256 to 512 and so on.
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        return std::filesystem::path(std::move(text));
      }
      text.resize(text.size() * 2);
    }
  }();
  return link;
}

Result<std::filesystem::path> executable_path() {
  auto link = executable_link();
  if (link) {
    const std::string& text = link->native();
    // Linux appends " (deleted)" to the link of a removed executable. A live file whose real name
    // ends that way also takes the slower route, which still resolves it.
    if (text.starts_with('/') && !text.ends_with(" (deleted)")) return link;
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(Error::io(ec.value()));
  return resolved;
}

Result<std::filesystem::path> real_parent(const std::filesystem::path& path) {
  return real_parent(path, [](const std::filesystem::path& parent) { return real_path(parent); });
}

Result<DirEntries> DirEntries::open(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::io(errno));
  // Read before the move, which leaves fd holding -1.
  const int raw = fd.get();
  return DirEntries(std::move(fd), raw);
}

// The empty owner closes nothing when the walk ends, so the descriptor must stay open for as long
// as the walk is used.
Result<DirEntries> DirEntries::open_at(int dir) { return DirEntries(UniqueFd(), dir); }

DirEntries::DirEntries(UniqueFd owned, int fd) : owned_(std::move(owned)), fd_(fd) {}

DirEntries::DirEntries(DirEntries&& other) noexcept = default;
DirEntries& DirEntries::operator=(DirEntries&& other) noexcept = default;
DirEntries::~DirEntries() = default;

std::optional<DirEntries::Entry> DirEntries::next() {
  for (;;) {
    if (ended_ || error_ != 0) return std::nullopt;
    // Both offsets start at 0, so the first call reads too. The kernel returns whole records only:
    // two of 24 bytes move at_ from 0 to 24 to 48, exactly filled_, and the next call refills.
    if (at_ == filled_) {
      if (buffer_.empty()) buffer_.resize(32 * 1024);
      const ssize_t n = ::getdents64(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      ended_ = n == 0;
      at_ = 0;
      filled_ = static_cast<std::size_t>(n);
      continue;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
    // Advanced before the name is tested, so that "." and ".." are consumed as well and the loop
    // moves on.
    at_ += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return Entry{name, entry->d_type};
  }
}

Status DirEntries::status() const {
  if (error_ != 0) return fail(Error::io(error_));
  return {};
}

Status for_each_dir_entry(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& visit) {
  auto entries = DirEntries::open(dir);
  if (!entries) return fail(entries.error());
  while (const auto entry = entries->next()) {
    if (!visit(entry->name)) return {};
  }
  return entries->status();
}

Result<bool> folder_is_empty(const std::filesystem::path& dir) {
  auto entries = DirEntries::open(dir);
  if (!entries) return fail(entries.error());
  if (entries->next()) return false;
  // No entry can also mean a failed read; without this check an unreadable folder would pass for
  // an empty one.
  if (auto read = entries->status(); !read) return fail(read.error());
  return true;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  // Whole components are compared, so "/a/bc" is not within "/a/b": "bc" differs from "b". An
  // empty outer path contains everything.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char c : utf8_lossy(path.native())) {
    // Testing single bytes is sound here, because every byte of a multi-byte UTF-8 character is
    // above the ASCII range and cannot equal a quote or backslash.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error at_path(const Error& io, const std::filesystem::path& path) {
  return Error::io(io.os_errno(), io.message() + " at path " + quoted_path(path));
}

Error with_path(const Error& error, const std::filesystem::path& path) {
  // Rebuilding below keeps only the errno and message, so an error without an errno is passed
  // through with its variant and causes intact.
  if (error.os_errno() == 0) return error;
  return Error::io(error.os_errno(), error.message() + ": " + display_path(path));
}

Error with_path_if_out_of_descriptors(const Error& error, const std::filesystem::path& path) {
  if (error.os_errno() != EMFILE && error.os_errno() != ENFILE) return error;
  return with_path(error, path);
}

}  // namespace tolvane::base
