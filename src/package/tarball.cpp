#include "package/tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/open_beneath.h"
#include "base/staged_file.h"
#include "base/tempdir.h"
#include "base/utf8.h"
#include "home/home.h"
#include "digest/sha256.h"
#include "package/errors.h"
#include "semver/semver.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

// The names of the folder's entries.
base::Result<std::vector<std::string>> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  auto read = base::for_each_dir_entry(dir, [&](std::string_view name) {
    names.emplace_back(name);
    return true;
  });
  if (!read) return base::fail(base::with_path_if_out_of_descriptors(read.error(), dir));
  return names;
}

// Opens `relative` for reading beneath the folder `dir`: links are
// followed only while they stay beneath it (an absolute link, a ".."
// climbing out or a /proc link is EXDEV or ELOOP), and without blocking, so
// that a FIFO or a device cannot stall the run.
base::Result<base::UniqueFd> open_beneath(int dir, const fs::path& relative) {
  return base::open_beneath(dir, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, base::BeneathLinks::WithinFolder);
}

// The package's manifest and list, opened beneath the root and found to be
// regular files (a link to a device or a FIFO would be read without end or
// wait forever), are read through those descriptors. A missing one is left
// to its reader, which tells it by its path.
struct OwnFiles {
  base::UniqueFd manifest;
  base::UniqueFd list;
  // The manifest's device and inode, when it is there.
  std::optional<std::pair<dev_t, ino_t>> manifest_id;
};

base::Result<OwnFiles> open_own_files(const fs::path& root, const std::string& root_name) {
  OwnFiles own;
  const base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == ENOTDIR) return own;
  if (!dir.valid()) {
    return base::fail(package_impl_error::io(base::with_path_if_out_of_descriptors(base::Error::io(errno), root)));
  }
  for (auto [name, kept] : {std::pair{"manifest.json", &own.manifest}, std::pair{"files", &own.list}}) {
    auto file = open_beneath(dir.get(), name);
    if (!file && file.error().os_errno() == ENOENT) continue;
    struct stat st{};
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::fail(package_impl_error::invalid_entry(fmt::format("{}/{} is not a regular file",
                                                                      base::utf8_lossy(root_name), name)));
    }
    if (kept == &own.manifest) own.manifest_id = std::pair{st.st_dev, st.st_ino};
    *kept = std::move(*file);
  }
  return own;
}

}  // namespace

// Every file the unpack wrote, by device and inode: only the unpack writes
// in its private folder, and each file it writes anew (an entry in place of
// another included) is a new inode, so what a listed file's descriptor
// shows is the file that was hashed. Hard links share their target's.
class UnpackedDigests final : public archive::FileObserver {
 public:
  struct Digest {
    std::uint64_t size = 0;
    std::string hex;
  };

  void begin(int /*fd*/) override {
    sha_.emplace();
    size_ = 0;
    written_back_ = 0;
  }

  void update(int fd, const void* data, std::size_t size) override {
    sha_->update(data, size);
    size_ += size;
    // The disk takes the file while the rest arrives: the sync before the
    // commit then finds little left to write.
    if (size_ - written_back_ >= WRITEBACK_STEP) start_writeback(fd);
  }

  void end(int fd) override {
    start_writeback(fd);
    struct stat st{};
    auto hex = sha_->hex();
    sha_.reset();
    // Unknown files are read again when they are verified.
    if (!hex || ::fstat(fd, &st) != 0) return;
    digests_[{st.st_dev, st.st_ino}] = Digest{size_, std::move(*hex)};
  }

  void link_made() override { links_made_ = true; }
  // Whether the unpack made a link: without one, a path in its folder is
  // its own resolved form.
  bool links_made() const { return links_made_; }

  // The digest of the open regular file `st` describes, when the unpack
  // wrote it with that size.
  const std::string* find(const struct stat& st) const {
    auto found = digests_.find({st.st_dev, st.st_ino});
    if (found == digests_.end() || found->second.size != static_cast<std::uint64_t>(st.st_size)) return nullptr;
    return &found->second.hex;
  }

 private:
  static constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;

  void start_writeback(int fd) {
    if (size_ == written_back_) return;
    // Advisory: a refusal only leaves the work to the sync.
    (void)::sync_file_range(fd, static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }

  std::map<std::pair<dev_t, ino_t>, Digest> digests_;
  // On a thread of its own for a large file: the unpack goes on meanwhile.
  std::optional<digest::BackgroundSha256> sha_;
  std::uint64_t size_ = 0;
  std::uint64_t written_back_ = 0;
  bool links_made_ = false;
};

namespace {

// What the verification found besides: the size of the listed files, and
// the first entry that is the manifest (the same file, whatever its name).
struct Verified {
  std::uint64_t bytes = 0;
  std::optional<std::size_t> manifest_entry;
};

// Every listed file is read through one descriptor opened beneath the
// unpack folder and found to be a regular file: its checksum is of what
// that descriptor holds, never of what a link points to elsewhere. Files
// the unpack hashed as it wrote them are not read again. Messages name a
// listed file from the package's root folder on, as the tarball does: the
// unpack folder goes with the run.
base::Result<Verified> verify_listed_files(const fs::path& unpack_dir, const std::vector<FileListEntry>& entries,
                                           const UnpackedDigests& digests,
                                           std::optional<std::pair<dev_t, ino_t>> manifest_id) {
  const base::UniqueFd dir(::open(unpack_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return base::fail(
        package_impl_error::io(base::with_path_if_out_of_descriptors(base::Error::io(errno), unpack_dir)));
  }
  auto unreadable = [](int err, const fs::path& in_package) {
    const base::Error cause = base::with_path(base::Error::io(err), in_package);
    return base::fail(package_impl_error::file_list(file_list_error::io(cause)));
  };
  // Made when a file the unpack did not hash is read: most never are.
  std::vector<char> buffer;
  Verified verified;
  const auto in_package = [&](const FileListEntry& entry) {
    return fs::path(entry.filepath).lexically_normal().lexically_relative(unpack_dir);
  };
  const auto read = [&](std::size_t i, const FileListEntry& entry) -> base::Result<std::optional<std::string>> {
    const fs::path normal = fs::path(entry.filepath).lexically_normal();
    if (!base::is_within(normal, unpack_dir)) {
      return base::fail(package_impl_error::file_outside_package(base::utf8_lossy(entry.filepath.native())));
    }
    const fs::path relative = normal.lexically_relative(unpack_dir);
    auto file = open_beneath(dir.get(), relative);
    if (!file) {
      const int err = file.error().os_errno();
      if (err == ENOENT) return std::optional<std::string>();
      if (err == EXDEV || err == ELOOP) {
        return base::fail(package_impl_error::file_outside_package(base::utf8_lossy(entry.filepath.native())));
      }
      return unreadable(err, relative);
    }
    struct stat st{};
    if (::fstat(file->get(), &st) != 0) return unreadable(errno, relative);
    if (!S_ISREG(st.st_mode)) {
      return base::fail(package_impl_error::invalid_entry("Listed file is not a regular file: " +
                                                          base::utf8_lossy(relative.native())));
    }
    verified.bytes += static_cast<std::uint64_t>(st.st_size);
    if (!verified.manifest_entry && manifest_id == std::pair{st.st_dev, st.st_ino}) verified.manifest_entry = i;
    if (const std::string* known = digests.find(st)) return std::optional<std::string>(*known);
    digest::Sha256 sha;
    if (buffer.empty()) buffer.resize(1 << 16);
    for (;;) {
      const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unreadable(errno, relative);
      if (n == 0) break;
      sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    auto digest = sha.hex();
    if (!digest) return base::fail(package_impl_error::file_list(file_list_error::io(digest.error())));
    return std::optional<std::string>(std::move(*digest));
  };
  auto checked = verify_file_list(entries, read, [&](const FileListEntry& entry) {
    return base::utf8_lossy(in_package(entry).native());
  });
  if (!checked) {
    // The reader's own errors stand as they are; the list's verdict is the
    // package's.
    const std::string_view variant = checked.error().variant();
    if (variant == file_list_error::MISSING_PACKAGE_FILES || variant == file_list_error::PACKAGE_FILES_FAILED_CHECKSUM) {
      return base::fail(package_impl_error::file_list(checked.error()));
    }
    return base::fail(checked.error());
  }
  return verified;
}

}  // namespace

base::Result<std::string> package_root_folder_name(const Manifest& manifest) {
  auto version = semver::Version::parse(manifest.version);
  if (!version) return base::fail(version.error());
  return manifest.name + "-" + manifest.platform + "-" + version->to_string();
}

fs::path package_root_dir(const UnpackedPackage& unpacked) { return unpacked.temp_dir() / unpacked.root_name(); }
fs::path package_file_list_path(const UnpackedPackage& unpacked) { return package_root_dir(unpacked) / "files"; }
fs::path package_data_dir(const UnpackedPackage& unpacked) { return package_root_dir(unpacked) / "data"; }

TarballUnpacking::TarballUnpacking(base::TempDir temp, std::unique_ptr<UnpackedDigests> digests)
    : temp_(std::move(temp)), digests_(std::move(digests)) {}
TarballUnpacking::TarballUnpacking(TarballUnpacking&&) noexcept = default;
TarballUnpacking& TarballUnpacking::operator=(TarballUnpacking&&) noexcept = default;
TarballUnpacking::~TarballUnpacking() = default;

base::Result<TarballUnpacking> TarballUnpacking::begin(const fs::path& parent, std::string_view prefix) {
  auto temp = base::TempDir::create_in(parent, prefix);
  if (!temp) return base::fail(package_impl_error::package_tempdir(temp.error()));
  return TarballUnpacking(std::move(*temp), std::make_unique<UnpackedDigests>());
}

base::Status TarballUnpacking::unpacked(base::Status status) {
  if (status) return {};
  if (const base::Error* refused = status.error().find(archive::INVALID_ENTRY)) {
    return base::fail(package_impl_error::invalid_entry(refused->message()));
  }
  return base::fail(package_impl_error::package_unpack(status.error()));
}

base::Status TarballUnpacking::unpack(int fd) {
  // libarchive's own descriptor reader retries a read a signal cut short,
  // so a termination request would wait for a stalled pipe's next bytes:
  // the reads are made here, where the request is seen.
  return unpack([fd](std::span<char> buffer) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::fail(base::Error::io(errno));
      if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
    }
  });
}

base::Status TarballUnpacking::unpack(const archive::PullSource& source, const archive::WriteGate& gate) {
  // The files move on to the home as new ones (times of their writing,
  // not the archive's) and the folders are thrown away: their metadata
  // would only be written to be lost.
  return unpacked(
      archive::unpack_tar_gz_from(source, temp_.path(), digests_.get(), gate, archive::Metadata::file_modes));
}

base::Result<UnpackedPackage> unpack_package_tarball(const fs::path& tarball) {
  const base::UniqueFd fd(::open(tarball.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(package_impl_error::package_tarball_open(base::Error::io(errno)));
  // A folder opens for reading too; reading it is what fails, with a
  // message about a descriptor that tells the user nothing.
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::fail(package_impl_error::package_tarball_open(base::Error::io(EISDIR)));
  }

  // In the home's `tmp`, where a later run finds it should this one be
  // killed outright.
  auto home_tmp = home::tmp_dir();
  if (!home_tmp) return base::fail(package_impl_error::package_tempdir(home_tmp.error()));
  const fs::path& tmp = *home_tmp;
  if (auto made = base::create_dir_all(tmp); !made) {
    return base::fail(package_impl_error::package_tempdir(base::at_path(made.error(), tmp)));
  }
  auto unpacking = TarballUnpacking::begin(tmp);
  if (!unpacking) return base::fail(unpacking.error());
  if (auto unpacked = unpacking->unpack(fd.get()); !unpacked) return base::fail(unpacked.error());
  return std::move(*unpacking).finish();
}

base::Result<UnpackedPackage> TarballUnpacking::finish() && {
  base::TempDir* temp = &temp_;
  auto names = list_names(temp->path());
  if (!names) return base::fail(package_impl_error::io(names.error()));
  if (names->size() != 1) return base::fail(package_impl_error::tarball_has_multiple_root_folders());
  const std::string& root_name = names->front();
  const fs::path root = temp->path() / root_name;
  // The root itself, not what a link in its place points to: whatever the
  // checksums cover must be inside the archive.
  // (A plain file there fails as a manifest that cannot be read.)
  if (struct stat st{}; ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::fail(package_impl_error::invalid_entry("Root entry is a link, not a folder: " +
                                                        base::utf8_lossy(root_name)));
  }
  auto own = open_own_files(root, root_name);
  if (!own) return base::fail(own.error());

  const fs::path manifest_path = root / "manifest.json";
  auto manifest = own->manifest.valid() ? read_manifest_from(own->manifest.get()) : read_manifest_file(manifest_path);
  own->manifest = base::UniqueFd();
  if (!manifest) return base::fail(package_impl_error::read_manifest(manifest.error()));

  auto expected = package_root_folder_name(*manifest);
  if (!expected) return base::fail(package_impl_error::invalid_version_in_manifest(expected.error()));
  if (root_name != *expected) return base::fail(package_impl_error::invalid_root_folder_name());

  // The listed paths are joined to the root's resolved path, so that a
  // missing file is told as missing (not as outside the package) also where
  // the home's `tmp` is reached through a link. Where the unpack made no
  // link, the root's resolved path is the unpack folder's parent's with the
  // two plain names joined, and the listed paths are then resolved as text.
  const bool made_no_link = !digests_->links_made();
  auto canonical_root =
      made_no_link ? base::real_parent(temp->path(), base::real_path_of_folder) : base::real_path(root);
  if (canonical_root && made_no_link) *canonical_root /= root_name;
  if (!canonical_root) return base::fail(package_impl_error::io(canonical_root.error()));
  const fs::path list_path = *canonical_root / "files";
  if (!made_no_link) own->list = base::UniqueFd();
  auto files = own->list.valid() ? read_file_list_in_linkless_folder(own->list.get(), list_path)
                                 : read_file_list(list_path);
  own->list = base::UniqueFd();
  if (!files) return base::fail(package_impl_error::file_list(files.error()));

  // Only files of the package itself are verified and installed: an entry
  // that resolves elsewhere (an absolute path, a ".." climbing out, a link
  // pointing away) refuses the tarball before anything listed is read.
  for (const auto& entry : *files) {
    if (base::is_within(entry.filepath, *canonical_root)) continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry.filepath, ec))) continue;
    return base::fail(package_impl_error::file_outside_package(base::utf8_lossy(entry.filepath.native())));
  }

  // Nothing may land in what the home keeps for itself: the records of
  // installed packages, the configuration, temporary files, caches, logs
  // and the lock marker; nor under a name of the program's staged files.
  const fs::path data = *canonical_root / "data";
  for (const auto& entry : *files) {
    const fs::path normal = fs::path(entry.filepath).lexically_normal();
    if (!base::is_within(normal, data) || normal == data) continue;
    const fs::path relative = normal.lexically_relative(data);
    const std::string first = relative.begin()->native();
    if (home::Layout::keeps_for_itself(first)) {
      return base::fail(package_impl_error::reserved_path(base::utf8_lossy(relative.native())));
    }
    // The sweep takes such names for what a killed run staged.
    for (const auto& component : relative) {
      if (component.native().starts_with(base::STAGED_PREFIX)) {
        return base::fail(package_impl_error::staged_name(base::utf8_lossy(relative.native())));
      }
    }
  }

  // The root is a folder, not a link: its parent is the unpack folder.
  auto verified = verify_listed_files(canonical_root->parent_path(), *files, *digests_, own->manifest_id);
  if (!verified) return base::fail(verified.error());
  const bool linkless = made_no_link && *canonical_root == root;
  return UnpackedPackage(std::move(*manifest), std::move(*files), std::move(*temp), root_name, verified->bytes,
                         verified->manifest_entry, linkless);
}

}  // namespace tolvane::package
