#include "package/fetch.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <vector>

#include "archive/archive.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "home/home.h"
#include "output/output.h"
#include "platform/platform.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

// The index must not slip another package (the core, another command) or
// another platform's build in under the name that was asked for.
base::Status check_fetched_identity(const UnpackedPackage& unpacked, const registry::ResolvedPackage& resolved) {
  const std::string platform = platform::fmt_platform(resolved.platform);
  const Manifest& manifest = unpacked.manifest;
  if (manifest.name == resolved.name && manifest.platform == platform) return {};
  return base::fail(base::Error::make(
      "UnexpectedPackage",
      fmt::format(
          "The package index delivered the package '{}' for the platform '{}' where '{}' for '{}' was asked for",
          manifest.name, manifest.platform, resolved.name, platform)));
}

// What streaming a tarball into its unpacked folder came to: the
// download's failure (its checksum's included) comes first, as the tarball
// is trusted only once whole; then the unpacked package, or the failure of
// unpacking or checking it.
struct StreamedPackage {
  registry::RegistryResult<void> tarball;
  base::Result<UnpackedPackage> package;
};

// Unpacks the tarball into a folder in `download_dir` while it arrives.
// What unpacking leaves unread (the archive's end, or all that follows a
// refused entry) is still read and hashed, so that a tarball that is not
// the index's is reported as such whatever it holds.
StreamedPackage stream_and_unpack(const registry::RegistryBackend& index, const registry::ResolvedPackage& resolved,
                                  const fs::path& download_dir, output::ProgressReporter* reporter) {
  auto failed_download = [](registry::RegistryError error) {
    return StreamedPackage{std::unexpected(std::move(error)), base::fail("not unpacked")};
  };
  auto stream = index.open_package(resolved, download_dir, reporter);
  if (!stream) return failed_download(std::move(stream.error()));
  auto unpacking = TarballUnpacking::begin(download_dir);

  std::optional<registry::RegistryError> download_error;
  auto read = [&](std::span<char> buffer) -> base::Result<std::size_t> {
    auto n = (*stream)->read(buffer);
    if (n) return *n;
    download_error = n.error();
    return base::fail(n.error().error());
  };
  base::Status unpacked = unpacking ? unpacking->unpack(read) : base::Status(base::fail(unpacking.error()));
  if (download_error) return failed_download(std::move(*download_error));
  // A termination request ends it here, the folder going with it.
  if (base::interrupted_signal() != 0) {
    auto stopped = base::check_interrupted();
    return {{}, base::fail(unpacked ? stopped.error() : unpacked.error())};
  }

  std::vector<char> rest(archive::READ_BUFFER_SIZE);
  for (;;) {
    auto n = read(rest);
    if (!n) return failed_download(std::move(*download_error));
    if (*n == 0) break;
  }
  if (auto whole = (*stream)->finish(); !whole) return failed_download(std::move(whole.error()));
  if (!unpacked) return {{}, base::fail(unpacked.error())};
  return {{}, std::move(*unpacking).finish()};
}

}  // namespace

OperationResult<FetchedPackage> fetch_package(const fs::path& home, const registry::RegistryBackend& index,
                                              registry::ResolvedPackage resolved, output::ProgressReporter& reporter,
                                              FetchReport report) {
  std::string text = resolved.to_string();
  if (report == FetchReport::Progress) {
    reporter.set_progress_with_message(0, output::verb_line("Downloading", text));
  } else {
    reporter.println(output::verb_line("Downloading", text));
  }

  const fs::path tmp = home::Layout(home).tmp();
  if (auto created = base::create_dir_all(tmp); !created)
    return std::unexpected(PackageOperationError::io_error(created.error()));
  auto download_dir = base::TempDir::create_in(tmp, resolved.name);
  if (!download_dir) return std::unexpected(PackageOperationError::io_error(download_dir.error()));

  output::ScaledProgressReporter download_reporter(reporter, 0, 70);
  auto unpacked = stream_and_unpack(index, resolved, download_dir->path(),
                                    report == FetchReport::Progress ? &download_reporter : nullptr);
  if (!unpacked.tarball) return std::unexpected(PackageOperationError::registry(std::move(unpacked.tarball.error())));

  if (report == FetchReport::Progress) {
    reporter.set_progress_with_message(80, output::verb_line("Verifying", text));
  } else {
    reporter.println(output::verb_line("Verifying", text));
  }
  if (!unpacked.package) return std::unexpected(PackageOperationError::package(unpacked.package.error()));
  if (auto same = check_fetched_identity(*unpacked.package, resolved); !same)
    return std::unexpected(PackageOperationError::package(same.error()));

  return FetchedPackage{std::move(resolved), std::move(text), std::move(*download_dir), std::move(*unpacked.package)};
}

}  // namespace tolvane::package
