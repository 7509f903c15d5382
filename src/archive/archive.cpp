#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/stdout.h"
#include "base/utf8.h"

namespace tolvane::archive {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

base::Error archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  const int err = archive_errno(a);
  return base::Error::io(err > 0 ? err : EIO, text != nullptr ? text : "unknown archive error");
}

// The entry path's components with a leading "/" and "." components
// dropped; none when a component is "..".
std::optional<std::vector<std::string>> normalized_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp == "..") return std::nullopt;
    if (!comp.empty() && comp != ".") out.emplace_back(comp);
    i = j + 1;
  }
  return out;
}

fs::path join(const fs::path& dest, const std::vector<std::string>& comps, std::size_t count) {
  fs::path p = dest;
  for (std::size_t k = 0; k < count; ++k) p /= comps[k];
  return p;
}

class Unpacker {
 public:
  explicit Unpacker(fs::path dest) : dest_(std::move(dest)) {}

  base::Status init() {
    auto resolved = base::real_path(dest_);
    if (!resolved) return base::fail(resolved.error());
    canonical_dest_ = std::move(*resolved);
    return {};
  }

  base::Status entry(struct archive* a, struct archive_entry* e);
  base::Status finish_directories();

 private:
  struct PendingDir {
    std::string key;  // path bytes for ordering
    fs::path path;
    mode_t mode;
    struct timespec mtime;
  };

  base::Error outside() const {
    return base::Error::io(EPERM, "trying to unpack outside of destination path: " + base::display_path(dest_));
  }
  base::Error failed(const fs::path& path, base::Error cause) const {
    return base::Error::context(fmt::format("failed to unpack `{}`", base::utf8_lossy(path.native())),
                                std::move(cause));
  }

  // The folder `dir` (already existing) resolves inside the destination.
  base::Status check_inside(const fs::path& dir) const {
    auto real = base::real_path(dir);
    if (!real) return base::fail(real.error());
    if (!base::is_within(*real, canonical_dest_)) return base::fail(outside());
    return {};
  }

  // Creates the missing folders of comps[0..count) below the destination,
  // each only after its parent was found to lie inside it, and checks the
  // last one too.
  base::Status make_parents(const std::vector<std::string>& comps, std::size_t count) {
    fs::path p = dest_;
    for (std::size_t k = 0; k < count; ++k) {
      fs::path next = p / comps[k];
      struct stat st{};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT) return base::fail(base::Error::io(errno));
        if (auto in = check_inside(p); !in) return in;
        if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return base::fail(base::Error::io(errno));
      }
      p = std::move(next);
    }
    return check_inside(p);
  }

  // Clears the way for a new non-folder entry at `path`: whatever stands
  // there (a file, a link, an empty folder) is removed, never followed.
  static base::Status clear(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
    return base::fail(base::Error::io(errno));
  }

  base::Status regular(struct archive* a, struct archive_entry* e, const fs::path& path);

  fs::path dest_;
  fs::path canonical_dest_;
  std::vector<PendingDir> dirs_;
};

base::Status Unpacker::regular(struct archive* a, struct archive_entry* e, const fs::path& path) {
  if (auto c = clear(path); !c) return c;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error::io(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::int64_t end = 0;
  while (true) {
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(archive_error(a));
    if (size == 0) continue;
    if (offset != end) {
      // A sparse entry: leave a hole.
      if (::lseek(fd, offset, SEEK_SET) < 0) return base::fail(base::Error::io(errno));
    }
    if (auto w = base::write_all(fd, std::string_view(static_cast<const char*>(buf), size)); !w) return w;
    end = offset + static_cast<std::int64_t>(size);
  }
  const std::int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : end;
  if (declared > end && ::ftruncate(fd, declared) != 0) return base::fail(base::Error::io(errno));
  if (::fchmod(fd, archive_entry_perm(e) & 0777) != 0) return base::fail(base::Error::io(errno));
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = 0;
  times[1].tv_sec = archive_entry_mtime(e);
  times[1].tv_nsec = archive_entry_mtime_nsec(e);
  if (::futimens(fd, times) != 0) return base::fail(base::Error::io(errno));
  const int rc = ::close(fd);
  closer.fd = -1;
  if (rc != 0) return base::fail(base::Error::io(errno));
  return {};
}

base::Status Unpacker::entry(struct archive* a, struct archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) return base::fail(archive_error(a));
  const auto comps = normalized_components(raw);
  if (!comps || comps->empty()) return {};  // ".." anywhere, or the folder itself
  const fs::path path = join(dest_, *comps, comps->size());
  const mode_t type = archive_entry_filetype(e);
  const char* hardlink = archive_entry_hardlink(e);

  auto with_context = [&](base::Status s) -> base::Status {
    if (s) return s;
    // The refusal to leave the folder is reported as it stands.
    if (s.error().message().starts_with("trying to unpack outside")) return s;
    return base::fail(failed(path, s.error()));
  };

  if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return {};  // devices, FIFOs and sockets are never created
  }
  if (auto parents = make_parents(*comps, comps->size() - 1); !parents) return with_context(parents);

  if (hardlink != nullptr) {
    const auto target = normalized_components(hardlink);
    if (!target || target->empty()) return base::fail(outside());
    if (auto in = make_parents(*target, target->size() - 1); !in) return with_context(in);
    const fs::path target_path = join(dest_, *target, target->size());
    if (target_path == path) return {};
    if (auto c = clear(path); !c) return with_context(c);
    // linkat without AT_SYMLINK_FOLLOW: a link to a symbolic link is that
    // link, never the file it points to.
    if (::linkat(AT_FDCWD, target_path.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
      return with_context(base::fail(base::Error::io(errno)));
    }
    return {};
  }

  switch (type) {
    case AE_IFREG:
      return with_context(regular(a, e, path));
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr) return with_context(base::fail(base::Error::io(EINVAL, "symbolic link without target")));
      if (auto c = clear(path); !c) return with_context(c);
      if (::symlink(target, path.c_str()) != 0) return with_context(base::fail(base::Error::io(errno)));
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(e);
      times[1].tv_nsec = archive_entry_mtime_nsec(e);
      (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
      return {};
    }
    case AE_IFDIR: {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          if (auto c = clear(path); !c) return with_context(c);
          if (::mkdir(path.c_str(), 0777) != 0) return with_context(base::fail(base::Error::io(errno)));
        }
      } else if (::mkdir(path.c_str(), 0777) != 0) {
        return with_context(base::fail(base::Error::io(errno)));
      }
      struct timespec mtime{};
      mtime.tv_sec = archive_entry_mtime(e);
      mtime.tv_nsec = archive_entry_mtime_nsec(e);
      dirs_.push_back(PendingDir{path.native(), path, static_cast<mode_t>(archive_entry_perm(e) & 0777), mtime});
      return {};
    }
    default:
      return {};
  }
}

base::Status Unpacker::finish_directories() {
  std::stable_sort(dirs_.begin(), dirs_.end(), [](const PendingDir& x, const PendingDir& y) { return x.key > y.key; });
  for (const auto& d : dirs_) {
    const int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::fail(failed(d.path, base::Error::io(errno)));
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = d.mtime;
    int rc = ::fchmod(fd, d.mode);
    if (rc == 0) rc = ::futimens(fd, times);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return base::fail(failed(d.path, base::Error::io(err)));
  }
  return {};
}

}  // namespace

base::Status unpack_tar_gz(int fd, const fs::path& dest) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::fail(base::Error::io(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, READ_BUFFER_SIZE) != ARCHIVE_OK) {
    // Nothing libarchive could take as gzip (an empty file included).
    // (libarchive reports a format it cannot take as EILSEQ.)
    if (archive_errno(a.get()) == EILSEQ || archive_errno(a.get()) == 0) {
      return base::fail(base::Error::io(EINVAL, "invalid gzip header"));
    }
    return base::fail(archive_error(a.get()));
  }
  if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::fail(base::Error::io(EINVAL, "invalid gzip header"));
  }
  Unpacker unpacker(dest);
  if (auto init = unpacker.init(); !init) return init;
  while (true) {
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(archive_error(a.get()));
    if (auto s = unpacker.entry(a.get(), e); !s) return s;
  }
  return unpacker.finish_directories();
}

base::Status read_tar_in_memory(std::string_view bytes,
                                const std::function<base::Status(std::string_view, std::string_view)>& visit) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::fail(base::Error::io(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::fail(archive_error(a.get()));
  }
  std::string content;
  while (true) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(archive_error(a.get()));
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    content.clear();
    while (true) {
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return base::fail(archive_error(a.get()));
      if (static_cast<std::size_t>(offset) > content.size()) content.resize(static_cast<std::size_t>(offset));
      content.append(static_cast<const char*>(buf), size);
    }
    const char* path = archive_entry_pathname(e);
    if (auto v = visit(path != nullptr ? path : "", content); !v) return v;
  }
  return {};
}

}  // namespace tolvane::archive
