#include "base/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/descriptor_budget.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/maker_name.h"
#include "base/side_by_side.h"

namespace tolvane::base {

namespace fs = std::filesystem;

namespace {

Status sync_path(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::io(errno));
  if (::fsync(fd.get()) != 0) return fail(Error::io(errno));
  return {};
}

// The folder of `destination` as text, with its slash; none for a bare name.
std::string_view folder_of(std::string_view destination) {
  const std::size_t slash = destination.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : destination.substr(0, slash + 1);
}

// A new staged name beside `destination`, and the staged file's path.
std::pair<std::string, std::string> staged_name_for(std::string_view destination) {
  std::string name = name_by_this_process(STAGED_PREFIX);
  std::string path(folder_of(destination));
  path += name;
  return {std::move(name), std::move(path)};
}

Result<std::pair<std::string, UniqueFd>> open_staged(const fs::path& destination, mode_t open_mode) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    auto [name, staged] = staged_name_for(destination.native());
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, open_mode));
    if (fd.valid()) return std::pair{std::move(name), std::move(fd)};
    if (errno != EEXIST) return fail(Error::io(errno));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist"));
}

}  // namespace

Result<StagedFile> StagedFile::create(const fs::path& destination, mode_t mode) {
  auto opened = open_staged(destination, 0600);
  if (!opened) return fail(opened.error());
  StagedFile file(destination.native(), std::move(opened->first), std::move(opened->second));
  if (auto m = file.set_mode(mode); !m) return fail(m.error());
  return file;
}

Result<StagedFile> StagedFile::create_default(const fs::path& destination, mode_t mode) {
  auto opened = open_staged(destination, mode & 0777);
  if (!opened) return fail(opened.error());
  return StagedFile(destination.native(), std::move(opened->first), std::move(opened->second));
}

Result<StagedFile> StagedFile::adopt(const fs::path& source, const fs::path& destination) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    auto [name, staged] = staged_name_for(destination.native());
    // RENAME_NOREPLACE: never take the place of another staged file.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, staged.c_str(), RENAME_NOREPLACE) == 0) {
      return StagedFile(destination.native(), std::move(name), UniqueFd());
    }
    if (errno == EEXIST) continue;
    return fail(Error::io(errno));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist"));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    destination_ = std::move(other.destination_);
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

std::string StagedFile::staged_text() const {
  std::string path(folder_of(destination_));
  path += name_;
  return path;
}

void StagedFile::discard() {
  fd_ = UniqueFd();
  if (!committed_) ::unlink(staged_text().c_str());
}

Status StagedFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Status StagedFile::copy_from(int source_fd, std::uint64_t size) {
  // Both offsets are explicit: copy_file_range moves neither file's own
  // offset, so the fallback must go on where the kernel stopped, not at
  // the descriptor's offset (still 0).
  loff_t in_off = 0;
  loff_t out_off = 0;
  // Chunks of 64 MiB: a termination request is looked at between them.
  constexpr std::uint64_t CHUNK = 1u << 26;
  std::vector<char> buf;
  while (static_cast<std::uint64_t>(in_off) < size) {
    if (auto go_on = check_interrupted(); !go_on) return go_on;
    const std::uint64_t left = size - static_cast<std::uint64_t>(in_off);
    if (buf.empty()) {
      ssize_t n = ::copy_file_range(source_fd, &in_off, fd_.get(), &out_off, left > CHUNK ? CHUNK : left, 0);
      if (n > 0) continue;
      if (n == 0) return fail(Error::io(EIO, "file shrank while it was copied"));
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        return fail(Error::io(errno));
      }
      // Refused by this pair of file systems, from the start or part way
      // (some network, FUSE and overlay file systems give up after a
      // while): the rest through a buffer.
      buf.resize(1 << 17);
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    ssize_t r = ::pread(source_fd, buf.data(), want, in_off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::io(errno));
    if (r == 0) return fail(Error::io(EIO, "file shrank while it was copied"));
    for (ssize_t written = 0; written < r;) {
      ssize_t w = ::pwrite(fd_.get(), buf.data() + written, static_cast<std::size_t>(r - written), out_off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error::io(errno));
      if (w == 0) return fail(Error::io(EIO, "the copy wrote nothing"));
      written += w;
      out_off += w;
    }
    in_off += r;
  }
  // Whatever the copy took, the staged file must end where its source
  // does: a copy that left a hole or wrote past it is not the file.
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::io(errno));
  if (static_cast<std::uint64_t>(out_off) != size || static_cast<std::uint64_t>(st.st_size) != size) {
    return fail(Error::io(EIO, "the copy does not end at its source's size"));
  }
  return {};
}

Status StagedFile::set_mode(mode_t mode) {
  const int rc = fd_.valid() ? ::fchmod(fd_.get(), mode & 0777) : ::chmod(staged_text().c_str(), mode & 0777);
  if (rc != 0) return fail(Error::io(errno));
  return {};
}

void StagedFile::start_writeback() {
  // Advisory: a refusal only means the later sync does all the work.
  if (fd_.valid()) (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status StagedFile::sync() {
  if (fd_.valid()) {
    if (::fsync(fd_.get()) != 0) return fail(Error::io(errno));
    return {};
  }
  return sync_path(staged_text().c_str());
}

Status StagedFile::close() { return fd_.close(); }

Status StagedFile::commit() {
  if (auto closed = fd_.close(); !closed) return closed;
  if (::rename(staged_text().c_str(), destination_.c_str()) != 0) return fail(Error::io(errno));
  committed_ = true;
  return {};
}

std::optional<std::pair<std::size_t, Error>> sync_files(std::size_t count,
                                                         const std::function<std::string(std::size_t)>& path_of) {
  // Each helper holds one file open: fewer where descriptors are few.
  const std::size_t max_threads = std::min<std::size_t>(8, run_descriptor_shares().sync_helpers);
  return run_side_by_side(count, max_threads, [&](std::size_t i) -> Status {
    const std::string path = path_of(i);
    if (auto synced = sync_path(path.c_str()); !synced) return fail(with_path(synced.error(), path));
    return {};
  });
}

std::vector<std::string> staged_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  (void)for_each_dir_entry(dir, [&](std::string_view name) {
    if (name.starts_with(STAGED_PREFIX) && maker_of_name(name)) names.emplace_back(name);
    return true;
  });
  return names;
}

}  // namespace tolvane::base
