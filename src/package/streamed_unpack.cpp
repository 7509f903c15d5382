#include "package/streamed_unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/tempdir.h"
#include "logging/event.h"
#include "package/store_paths.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

// The tarball's bytes on their way to the unpack: from the download while
// the unpack writes within its bound; once it would write more, the rest of
// the download is kept in a file and checked, and the unpack goes on from
// that file where it stopped. Failures of the download are kept apart
// (`download_error`): they are told before anything the unpack says.
class Intake {
 public:
  // The rest, when kept, goes to "<kept_name>" in a folder of its own made
  // then in `tmp_dir`, named by `folder_prefix` as a temporary folder is.
  Intake(registry::PackageStream& stream, fs::path tmp_dir, std::string folder_prefix, std::string kept_name,
         const StreamLimits& limits)
      : stream_(stream),
        tmp_dir_(std::move(tmp_dir)),
        folder_prefix_(std::move(folder_prefix)),
        kept_name_(std::move(kept_name)),
        limits_(limits) {}

  // The unpack's source.
  base::Result<std::size_t> read(std::span<char> buffer) {
    if (kept_.valid()) return read_kept(buffer);
    if (ended_) return 0;
    auto n = stream_.read(buffer);
    if (!n) return base::fail(download_failed(std::move(n.error())));
    if (*n == 0) ended_ = true;
    received_ += *n;
    return *n;
  }

  // The unpack's write gate.
  base::Status gate(std::uint64_t total) {
    if (verified_ || total <= limits_.expansion * received_ + limits_.allowance) return {};
    return keep_rest();
  }

  // Reads on, dropping what it reads, until the download ended or more
  // than `limit` bytes came: whether it ended.
  registry::RegistryResult<bool> read_on(std::uint64_t limit) {
    std::vector<char> buffer(archive::READ_BUFFER_SIZE);
    std::uint64_t read = 0;
    while (!ended_) {
      if (read > limit) return false;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - read));
      auto n = stream_.read(std::span(buffer).first(want));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) ended_ = true;
      read += *n;
    }
    return true;
  }

  // Once the download ended: whether it is the index's tarball.
  registry::RegistryResult<void> finish() { return stream_.finish(); }

  // The checksum matched before the unpack ended.
  bool verified() const { return verified_; }
  // What the unpack left unread of the bytes kept.
  std::uint64_t kept_unread() const { return kept_size_ - kept_read_; }

  std::optional<registry::RegistryError> download_error;

 private:
  base::Error download_failed(registry::RegistryError error) {
    base::Error shown = error.error();
    download_error = std::move(error);
    return shown;
  }

  base::Error kept_error(std::string_view doing, base::Error cause) const {
    return base::Error::context(fmt::format("failed to {} `{}`", doing, base::display_path(kept_path_)),
                                std::move(cause));
  }

  base::Result<std::size_t> read_kept(std::span<char> buffer) {
    for (;;) {
      const ssize_t n = ::pread(kept_.get(), buffer.data(), buffer.size(), static_cast<off_t>(kept_read_));
      if (n >= 0) {
        kept_read_ += static_cast<std::uint64_t>(n);
        received_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return base::fail(kept_error("read", base::Error::io(errno)));
      if (auto go_on = base::check_interrupted(); !go_on) return base::fail(go_on.error());
    }
  }

  // The rest of the download into the kept file, then its checksum.
  base::Status keep_rest() {
    // Most packages never get here: their folder is not made for nothing.
    auto folder = base::TempDir::create_in(tmp_dir_, folder_prefix_);
    if (!folder) return base::fail(base::Error::context("failed to keep the rest of the download", folder.error()));
    kept_path_ = folder->path() / kept_name_;
    kept_folder_ = std::move(*folder);
    base::UniqueFd kept(::open(kept_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!kept.valid()) return base::fail(kept_error("write", base::Error::io(errno)));
    TV_LOG_DEBUG(INSTALL_LOG_TARGET,
                 "The package tarball would unpack to more than {} bytes from {} before its checksum is known: "
                 "the rest is kept compressed in {} until it is checked",
                 limits_.expansion * received_ + limits_.allowance, received_, base::display_path(kept_path_));
    std::vector<char> buffer(archive::READ_BUFFER_SIZE);
    while (!ended_) {
      if (auto go_on = base::check_interrupted(); !go_on) return go_on;
      auto n = stream_.read(buffer);
      if (!n) return base::fail(download_failed(std::move(n.error())));
      if (*n == 0) {
        ended_ = true;
        break;
      }
      if (auto w = base::write_all(kept.get(), std::string_view(buffer.data(), *n)); !w) {
        return base::fail(kept_error("write", w.error()));
      }
      kept_size_ += *n;
    }
    if (auto whole = finish(); !whole) return base::fail(download_failed(std::move(whole.error())));
    kept_ = std::move(kept);
    verified_ = true;
    return {};
  }

  registry::PackageStream& stream_;
  const fs::path tmp_dir_;
  const std::string folder_prefix_;
  const std::string kept_name_;
  const StreamLimits limits_;
  std::optional<base::TempDir> kept_folder_;
  fs::path kept_path_;
  // Bytes handed to the unpack, from the download and then the kept file.
  std::uint64_t received_ = 0;
  bool ended_ = false;
  bool verified_ = false;
  base::UniqueFd kept_;
  std::uint64_t kept_size_ = 0;
  std::uint64_t kept_read_ = 0;
};

base::Error goes_on_past_its_end(const registry::ResolvedPackage& resolved) {
  return base::Error::make("TrailingData",
                           fmt::format("The download of {} goes on past the end of its tarball", resolved.to_string()));
}

}  // namespace

StreamedPackage stream_and_unpack(registry::PackageStream& stream, const fs::path& tmp_dir,
                                  const registry::ResolvedPackage& resolved, const StreamLimits& limits) {
  auto failed_download = [](registry::RegistryError error) {
    return StreamedPackage{std::unexpected(std::move(error)), base::fail("not unpacked")};
  };
  Intake intake(stream, tmp_dir, resolved.name, resolved.file_name() + ".rest", limits);
  auto unpacking = TarballUnpacking::begin(tmp_dir, resolved.name);
  base::Status unpacked = unpacking ? unpacking->unpack([&](std::span<char> buffer) { return intake.read(buffer); },
                                                        [&](std::uint64_t total) { return intake.gate(total); })
                                    : base::Status(base::fail(unpacking.error()));
  if (intake.download_error) return failed_download(std::move(*intake.download_error));
  // A termination request ends it here, the folder going with it.
  if (base::interrupted_signal() != 0) {
    auto stopped = base::check_interrupted();
    return {{}, base::fail(unpacked ? stopped.error() : unpacked.error())};
  }

  if (!unpacked) {
    // A download that ends soon may still turn out not to be the index's
    // tarball; one that goes on is not waited for.
    if (!intake.verified()) {
      auto ended = intake.read_on(limits.after_failure);
      if (!ended) return failed_download(std::move(ended.error()));
      if (*ended) {
        if (auto whole = intake.finish(); !whole) return failed_download(std::move(whole.error()));
      }
    }
    return {{}, base::fail(unpacked.error())};
  }

  // The archive ended: only its last record's rest and the gzip trailer
  // may follow.
  if (intake.verified()) {
    if (intake.kept_unread() > limits.after_end) return {{}, base::fail(goes_on_past_its_end(resolved))};
  } else {
    auto ended = intake.read_on(limits.after_end);
    if (!ended) return failed_download(std::move(ended.error()));
    if (!*ended) return {{}, base::fail(goes_on_past_its_end(resolved))};
    if (auto whole = intake.finish(); !whole) return failed_download(std::move(whole.error()));
  }
  return {{}, std::move(*unpacking).finish()};
}

}  // namespace tolvane::package
