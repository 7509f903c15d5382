#include "package/fetch.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/interrupt.h"
#include "home/home.h"
#include "output/output.h"
#include "package/streamed_unpack.h"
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

  output::ScaledProgressReporter download_reporter(reporter, 0, 70);
  auto stream =
      index.open_package(resolved, tmp, report == FetchReport::Progress ? &download_reporter : nullptr);
  if (!stream) return std::unexpected(PackageOperationError::registry(std::move(stream.error())));
  auto unpacked = stream_and_unpack(**stream, tmp, resolved);
  // A download resumed after a cut may have to start over (its file
  // changed on the server): what was unpacked goes, and the unpack begins
  // again with the stream's first byte.
  while (!unpacked.tarball && registry::starts_over(unpacked.tarball.error())) {
    unpacked = stream_and_unpack(**stream, tmp, resolved);
  }
  if (!unpacked.tarball) return std::unexpected(PackageOperationError::registry(std::move(unpacked.tarball.error())));
  // A termination request ended the unpack: the run unwinds without
  // announcing a verification that will not come.
  if (!unpacked.package && !base::check_interrupted()) {
    return std::unexpected(PackageOperationError::package(unpacked.package.error()));
  }

  if (report == FetchReport::Progress) {
    reporter.set_progress_with_message(80, output::verb_line("Verifying", text));
  } else {
    reporter.println(output::verb_line("Verifying", text));
  }
  if (!unpacked.package) return std::unexpected(PackageOperationError::package(unpacked.package.error()));
  if (auto same = check_fetched_identity(*unpacked.package, resolved); !same)
    return std::unexpected(PackageOperationError::package(same.error()));

  return FetchedPackage{std::move(resolved), std::move(text), std::move(*unpacked.package)};
}

}  // namespace tolvane::package
