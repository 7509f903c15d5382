#pragma once

// A package tarball unpacked as it downloads. Nothing of it is trusted
// before the whole tarball's checksum matched, and until then what it may
// cost is bounded: the unpack writes only so much per compressed byte it
// received, a failed unpack reads only a little more of the download, and
// a download that goes on past the archive's end is stopped.

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "package/tarball.h"
#include "registry/backend.h"

namespace tolvane::package {

struct StreamLimits {
  // Before the checksum is known the unpack puts on disk at most
  // `expansion` times the compressed bytes it received, plus `allowance`.
  // What would write more waits: the rest of the download is kept
  // compressed in a folder of its own, its checksum checked, and the
  // unpack goes on from there. Programs and their data compress 2 to 5
  // times, text rarely more than 10 times over a whole package; a gzip
  // bomb of zeros 1000 times. Below `allowance` a package unpacks as it
  // arrives whatever it holds.
  std::uint64_t expansion = 16;
  std::uint64_t allowance = std::uint64_t{32} << 20;
  // Once unpacking failed, at most this much more is read: a download
  // that ends by then may still turn out not to be the index's tarball,
  // which is the error told first.
  std::uint64_t after_failure = std::uint64_t{4} << 20;
  // After the archive's end: the rest of its last record and the gzip
  // trailer, with room to spare.
  std::uint64_t after_end = std::uint64_t{64} << 10;
};

// What streaming a tarball into its unpacked folder came to: the
// download's failure (its checksum's included) comes first, as the tarball
// is trusted only once whole; then the unpacked package, or the failure of
// unpacking or checking it.
struct StreamedPackage {
  registry::RegistryResult<void> tarball;
  base::Result<UnpackedPackage> package;
};

// Unpacks `stream`, the tarball of `resolved`, as it arrives, within
// `limits`, into a new folder "<name>-<pid>-XXXXXX" in `tmp_dir`; the rest
// kept past the bound goes to "<tarball file name>.rest" in another such
// folder, gone once the unpack is. A download that goes on past the
// archive's end fails the package with "TrailingData", which names it.
StreamedPackage stream_and_unpack(registry::PackageStream& stream, const std::filesystem::path& tmp_dir,
                                  const registry::ResolvedPackage& resolved, const StreamLimits& limits = {});

}  // namespace tolvane::package
