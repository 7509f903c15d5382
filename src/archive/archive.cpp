#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "archive/invalid_entry.h"
#include "archive/part.h"
#include "archive/pull.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/open_beneath.h"
#include "base/utf8.h"

namespace tolvane::archive {

namespace fs = std::filesystem;

base::Error sparse_entry(std::string_view path) {
  return base::Error::make(std::string(INVALID_ENTRY), "Entry is a sparse file: " + base::utf8_lossy(path),
                           base::utf8_lossy(path));
}

base::Error unbacked_entry(std::string_view path, std::int64_t declared, std::int64_t held) {
  return base::Error::make(std::string(INVALID_ENTRY),
                           fmt::format("Entry declares more bytes than the archive holds: {} ({} declared, {} held)",
                                       base::utf8_lossy(path), declared, held),
                           base::utf8_lossy(path));
}

base::Error overlong_entry(std::string_view path) {
  // The path is named by its start: all of it may be thousands of bytes.
  constexpr std::size_t SHOWN = 200;
  std::string shown = base::utf8_lossy(path.substr(0, SHOWN));
  if (path.size() > SHOWN) shown += "…";
  return base::Error::make(std::string(INVALID_ENTRY),
                           fmt::format("Entry path is longer than the system allows ({} bytes): {}", PATH_MAX, shown),
                           shown);
}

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

// The entry's path below the destination, as messages name it: the
// destination may be a temporary folder, gone by the time anyone reads
// them.
std::string entry_path(std::span<const std::string> comps) {
  std::string p;
  for (const auto& c : comps) {
    if (!p.empty()) p += '/';
    p += c;
  }
  return base::utf8_lossy(p);
}

// The folder comps[0..) beneath `root` ("." for none), opened with `flags`
// (O_PATH or O_RDONLY), no component of the way a link: a link on the way
// is ELOOP, as is anything else that would leave `root`.
base::Result<base::UniqueFd> open_folder(int root, std::span<const std::string> comps, int flags) {
  std::string rel = comps.empty() ? "." : "";
  for (const auto& c : comps) {
    if (!rel.empty()) rel += '/';
    rel += c;
  }
  auto opened = base::open_beneath(root, rel, flags | O_DIRECTORY, base::BeneathLinks::Refused);
  if (!opened && opened.error().os_errno() == EXDEV) return base::fail(base::Error::io(ELOOP));
  return opened;
}

// Why an entry stops the unpack. A refusal (the entry would leave the
// destination, its content is not plain bytes, or the write gate said no)
// is told as it stands; any other failure is told under the entry's path.
struct EntryStop {
  base::Error error;
  bool refused = false;
};
template <typename T = void>
using EntryResult = std::expected<T, EntryStop>;

std::unexpected<EntryStop> refuse(base::Error error) { return std::unexpected(EntryStop{std::move(error), true}); }
std::unexpected<EntryStop> fail_entry(base::Error error) { return std::unexpected(EntryStop{std::move(error), false}); }

// Every entry is made with *at calls on a folder descriptor opened beneath
// the destination without following links, so no path is resolved twice
// and no link unpacked earlier (nor one put in place of a folder later) is
// ever followed: an entry whose way passes a link is refused as leaving
// the destination.
class Unpacker {
 public:
  Unpacker(fs::path dest, FileObserver* observer, const WriteGate& gate, Metadata metadata)
      : dest_(std::move(dest)), observer_(observer), gate_(gate), metadata_(metadata) {}

  base::Status init() {
    dest_fd_ = base::UniqueFd(::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd_.valid()) return base::fail(base::with_path_if_out_of_descriptors(base::Error::io(errno), dest_));
    return {};
  }

  base::Status entry(struct archive* a, struct archive_entry* e);
  base::Status finish_directories();

 private:
  // A folder whose mode and time are set at the end: its path below the
  // destination, components joined by "/" (and one more "/", which orders
  // a folder after everything inside it), and no more.
  struct PendingDir {
    std::string key;
    mode_t mode;
    struct timespec mtime;
  };

  // The entry at `comps` would land outside the destination.
  static base::Error outside(std::span<const std::string> comps) {
    return base::Error::io(EPERM, "trying to unpack outside of destination path: " + entry_path(comps));
  }
  static base::Error failed(std::span<const std::string> comps, base::Error cause) {
    return base::Error::context(fmt::format("failed to unpack `{}`", entry_path(comps)), std::move(cause));
  }
  std::unexpected<EntryStop> beneath_error(const base::Error& err) const {
    return err.os_errno() == ELOOP ? refuse(outside(entry_)) : fail_entry(err);
  }

  // The folder of comps beneath the destination, missing folders created.
  // The last one found is kept: consecutive entries of one folder, and a
  // folder's entries right after it, reuse it instead of walking again, so
  // that unpacking stays linear however deep the archive goes.
  EntryResult<int> parent_of(std::span<const std::string> comps) {
    if (cached_ && std::ranges::equal(comps, cached_comps_)) return cached_fd_.get();
    auto found = open_folder(dest_fd_.get(), comps, O_PATH);
    if (!found && found.error().os_errno() == ENOENT) {
      auto made = make_parents(comps);
      if (!made) return std::unexpected(std::move(made.error()));
      found = std::move(*made);
    }
    if (!found) return beneath_error(found.error());
    remember(comps, std::move(*found));
    return cached_fd_.get();
  }

  void remember(std::span<const std::string> comps, base::UniqueFd fd) {
    cached_comps_.assign(comps.begin(), comps.end());
    cached_fd_ = std::move(fd);
    cached_ = true;
  }

  // An entry at `comps` may replace a folder on the kept way: the way is
  // looked up again.
  void forget_if_on_the_way(std::span<const std::string> comps) {
    if (cached_ && comps.size() <= cached_comps_.size() &&
        std::equal(comps.begin(), comps.end(), cached_comps_.begin())) {
      cached_ = false;
      cached_fd_ = base::UniqueFd();
      cached_comps_.clear();
    }
  }

  // The folder of comps[0..count) beneath the destination, missing folders
  // created, walked one folder at a time.
  EntryResult<base::UniqueFd> make_parents(std::span<const std::string> comps) {
    base::UniqueFd current;
    int dir = dest_fd_.get();
    for (const auto& comp : comps) {
      auto next = open_folder(dir, std::span(&comp, 1), O_PATH);
      if (!next && next.error().os_errno() == ENOENT) {
        if (::mkdirat(dir, comp.c_str(), 0755) != 0 && errno != EEXIST) return fail_entry(base::Error::io(errno));
        next = open_folder(dir, std::span(&comp, 1), O_PATH);
      }
      if (!next) return beneath_error(next.error());
      current = std::move(*next);
      dir = current.get();
    }
    if (comps.empty()) {
      auto self = open_folder(dest_fd_.get(), {}, O_PATH);
      if (!self) return fail_entry(self.error());
      return std::move(*self);
    }
    return current;
  }

  // Clears the way for a new non-folder entry `name` in `dir`: whatever
  // stands there (a file, a link, an empty folder) is removed, never
  // followed.
  static base::Status clear(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if ((errno == EISDIR || errno == EPERM) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return {};
    return base::fail(base::Error::io(errno));
  }

  // `bytes` more counted as written, once the gate let them through; its
  // refusal stands as it is.
  EntryResult<> will_write(std::uint64_t bytes) {
    written_ += bytes;
    if (!gate_) return {};
    if (auto go_on = gate_(written_); !go_on) return refuse(std::move(go_on.error()));
    return {};
  }

  // The entry at `comps` put in place.
  EntryResult<> place(struct archive* a, struct archive_entry* e, const std::vector<std::string>& comps);
  EntryResult<> regular(struct archive* a, struct archive_entry* e, int dir, const std::string& name);

  fs::path dest_;
  FileObserver* observer_;
  const WriteGate& gate_;
  Metadata metadata_;
  std::uint64_t written_ = 0;
  base::UniqueFd dest_fd_;
  std::vector<PendingDir> dirs_;
  // The components of the entry being placed.
  std::span<const std::string> entry_;
  bool cached_ = false;
  std::vector<std::string> cached_comps_;
  base::UniqueFd cached_fd_;
};

EntryResult<> Unpacker::regular(struct archive* a, struct archive_entry* e, int dir, const std::string& name) {
  const char* raw = archive_entry_pathname(e);
  // A package's files are plain bytes: holes would let a few bytes of
  // archive stand for a file of any size.
  if (archive_entry_sparse_count(e) > 0) return refuse(sparse_entry(raw));
  // Made anew, never written through: what stands in its place (an
  // earlier entry of that name) is cleared first.
  constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(::openat(dir, name.c_str(), CREATE, 0600));
  if (!fd.valid() && errno == EEXIST) {
    if (auto c = clear(dir, name); !c) return fail_entry(c.error());
    fd = base::UniqueFd(::openat(dir, name.c_str(), CREATE, 0600));
  }
  if (!fd.valid()) return fail_entry(base::Error::io(errno));
  if (observer_ != nullptr) observer_->begin(fd.get());
  std::int64_t end = 0;
  while (true) {
    if (auto go_on = base::check_interrupted(); !go_on) return fail_entry(go_on.error());
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail_entry(archive_error(a));
    if (size == 0) continue;
    if (offset != end) return refuse(sparse_entry(raw));
    if (auto go_on = will_write(size); !go_on) return go_on;
    if (auto w = base::write_all(fd.get(), std::string_view(static_cast<const char*>(buf), size)); !w) {
      return fail_entry(w.error());
    }
    if (observer_ != nullptr) observer_->update(fd.get(), buf, size);
    end += static_cast<std::int64_t>(size);
  }
  // Only bytes the archive holds are written: a size it does not back
  // (a sparse map's "real size", a header that outgrows its data) refuses
  // the entry instead of being filled in.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) != end) {
    return refuse(unbacked_entry(raw, archive_entry_size(e), end));
  }
  if (::fchmod(fd.get(), base::installed_mode(archive_entry_perm(e))) != 0) return fail_entry(base::Error::io(errno));
  if (metadata_ == Metadata::all) {
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    times[1].tv_sec = archive_entry_mtime(e);
    times[1].tv_nsec = archive_entry_mtime_nsec(e);
    if (::futimens(fd.get(), times) != 0) return fail_entry(base::Error::io(errno));
  }
  if (observer_ != nullptr) observer_->end(fd.get());
  // The close's own failure counts: a file's last write may only fail there.
  if (auto closed = fd.close(); !closed) return fail_entry(closed.error());
  return {};
}

base::Status Unpacker::entry(struct archive* a, struct archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) return base::fail(archive_error(a));
  // Longer than a file call takes, once below the destination: refused
  // before any of it is walked.
  if (const std::size_t length = std::strlen(raw); length >= PATH_MAX || dest_.native().size() + 1 + length >= PATH_MAX) {
    return base::fail(overlong_entry(raw));
  }
  const auto comps = normalized_components(raw);
  if (!comps || comps->empty()) return {};  // ".." anywhere, or the folder itself
  entry_ = *comps;
  auto placed = place(a, e, *comps);
  if (placed) return {};
  if (placed.error().refused) return base::fail(std::move(placed.error().error));
  return base::fail(failed(*comps, std::move(placed.error().error)));
}

EntryResult<> Unpacker::place(struct archive* a, struct archive_entry* e, const std::vector<std::string>& comps) {
  const std::string& name = comps.back();
  const mode_t type = archive_entry_filetype(e);
  const char* hardlink = archive_entry_hardlink(e);

  if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return {};  // devices, FIFOs and sockets are never created
  }
  if (auto go_on = will_write(ENTRY_COST); !go_on) return go_on;
  forget_if_on_the_way(comps);
  auto parent = parent_of(std::span(comps).first(comps.size() - 1));
  if (!parent) return std::unexpected(std::move(parent.error()));
  const int dir = *parent;

  if (hardlink != nullptr) {
    const auto target = normalized_components(hardlink);
    if (!target || target->empty()) return refuse(outside(comps));
    if (*target == comps) return {};
    auto target_dir = open_folder(dest_fd_.get(), std::span(*target).first(target->size() - 1), O_PATH);
    if (!target_dir) return beneath_error(target_dir.error());
    if (auto c = clear(dir, name); !c) return fail_entry(c.error());
    // linkat without AT_SYMLINK_FOLLOW: a link to a symbolic link is that
    // link, never the file it points to.
    if (::linkat(target_dir->get(), target->back().c_str(), dir, name.c_str(), 0) != 0) {
      return fail_entry(base::Error::io(errno));
    }
    if (observer_ != nullptr) observer_->link_made();
    return {};
  }

  switch (type) {
    case AE_IFREG:
      return regular(a, e, dir, name);
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr) return fail_entry(base::Error::io(EINVAL, "symbolic link without target"));
      if (auto c = clear(dir, name); !c) return fail_entry(c.error());
      if (::symlinkat(target, dir, name.c_str()) != 0) return fail_entry(base::Error::io(errno));
      if (observer_ != nullptr) observer_->link_made();
      if (metadata_ == Metadata::all) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = archive_entry_mtime(e);
        times[1].tv_nsec = archive_entry_mtime_nsec(e);
        (void)::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
      return {};
    }
    case AE_IFDIR: {
      // A folder that stands there already stays; anything else in its
      // place goes.
      if (::mkdirat(dir, name.c_str(), 0755) != 0) {
        struct stat st{};
        if (errno != EEXIST || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail_entry(base::Error::io(errno));
        }
        if (!S_ISDIR(st.st_mode)) {
          if (auto c = clear(dir, name); !c) return fail_entry(c.error());
          if (::mkdirat(dir, name.c_str(), 0755) != 0) return fail_entry(base::Error::io(errno));
        }
      }
      if (metadata_ == Metadata::all) {
        struct timespec mtime{};
        mtime.tv_sec = archive_entry_mtime(e);
        mtime.tv_nsec = archive_entry_mtime_nsec(e);
        std::string key;
        for (const auto& c : comps) (key += c) += '/';
        // The unpack's own folders stay open to it (owner rwx), whatever
        // the archive says: it goes on to read, move and remove what they
        // hold.
        const auto mode = static_cast<mode_t>(base::installed_mode(archive_entry_perm(e)) | 0700);
        dirs_.push_back(PendingDir{std::move(key), mode, mtime});
      }
      // Its own entries most likely come next.
      if (auto self = open_folder(dir, std::span(&name, 1), O_PATH); self) remember(comps, std::move(*self));
      return {};
    }
    default:
      return {};
  }
}

// Modes and times go to the folder found again beneath the destination,
// never through a link: a link that took a folder's place since, or one
// on its way, refuses the unpack rather than reach whatever it points to.
base::Status Unpacker::finish_directories() {
  std::stable_sort(dirs_.begin(), dirs_.end(), [](const PendingDir& x, const PendingDir& y) { return x.key > y.key; });
  cached_ = false;
  cached_fd_ = base::UniqueFd();
  std::vector<std::string> comps;
  for (const auto& d : dirs_) {
    comps.clear();
    for (std::size_t i = 0, j = 0; (j = d.key.find('/', i)) != std::string::npos; i = j + 1) {
      comps.emplace_back(d.key, i, j - i);
    }
    auto fd = open_folder(dest_fd_.get(), comps, O_RDONLY);
    if (!fd) {
      if (fd.error().os_errno() == ELOOP) return base::fail(outside(comps));
      return base::fail(failed(comps, fd.error()));
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = d.mtime;
    if (::fchmod(fd->get(), d.mode) != 0 || ::futimens(fd->get(), times) != 0) {
      return base::fail(failed(comps, base::Error::io(errno)));
    }
  }
  return {};
}

}  // namespace

namespace {

// The entries of the opened archive `a`, unpacked into `dest`. Input that
// is not gzip (an empty one included) is "invalid gzip header".
base::Status unpack_opened(struct archive* a, int opened, const fs::path& dest, FileObserver* observer,
                           const WriteGate& gate, Metadata metadata) {
  if (opened != ARCHIVE_OK) {
    // Nothing libarchive could take as gzip (an empty file included).
    // (libarchive reports a format it cannot take as EILSEQ.)
    if (archive_errno(a) == EILSEQ || archive_errno(a) == 0) {
      return base::fail(base::Error::io(EINVAL, "invalid gzip header"));
    }
    return base::fail(archive_error(a));
  }
  if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return base::fail(base::Error::io(EINVAL, "invalid gzip header"));
  }
  Unpacker unpacker(dest, observer, gate, metadata);
  if (auto init = unpacker.init(); !init) return init;
  while (true) {
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // A damaged header (ARCHIVE_RETRY) included: a package is unpacked
    // whole or not at all.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(archive_error(a));
    if (auto s = unpacker.entry(a, e); !s) return s;
  }
  return unpacker.finish_directories();
}

ArchivePtr new_tar_gz_reader() {
  ArchivePtr a(archive_read_new());
  if (a) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

}  // namespace

base::Status impl::unpack_tar_gz(int fd, const fs::path& dest, FileObserver* observer) {
  ArchivePtr a = new_tar_gz_reader();
  if (!a) return base::fail(base::Error::io(ENOMEM));
  const int opened = archive_read_open_fd(a.get(), fd, READ_BUFFER_SIZE);
  return unpack_opened(a.get(), opened, dest, observer, {}, Metadata::all);
}

base::Status impl::unpack_tar_gz_from(const PullSource& source, const fs::path& dest, FileObserver* observer,
                                      const WriteGate& gate, Metadata metadata) {
  ArchivePtr a = new_tar_gz_reader();
  if (!a) return base::fail(base::Error::io(ENOMEM));
  Pull pull{&source, std::vector<char>(READ_BUFFER_SIZE), std::nullopt};
  const int opened = archive_read_open(a.get(), &pull, nullptr, pull_callback, nullptr);
  auto unpacked = unpack_opened(a.get(), opened, dest, observer, gate, metadata);
  // The source's own failure, not libarchive's retelling of it.
  if (!unpacked && pull.error) return base::fail(*pull.error);
  return unpacked;
}

}  // namespace tolvane::archive
