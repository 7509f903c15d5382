#pragma once

// A package's manifest, `manifest.json` at the top of its root folder. The
// system reads and copies manifests; it never writes one.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "info/classification.h"

namespace tolvane::package {

using info::fmt_package_classification;
using info::PackageClassification;

struct Manifest {
  std::string name;
  // As written in the file; taken as a semantic version where it is used.
  std::string version;
  // A target-triple text; parsed only where it is used.
  std::string platform;
  std::optional<std::string> build;
  // Kept, never interpreted.
  std::string package_format_version;
  std::optional<std::string> description;
  std::optional<PackageClassification> classification;
};

// Errors of `read_manifest_file` (variant names of `base::Error`):
//   "OpenFile":      "Failed to open manifest file", caused by the I/O error;
//   "Serialization": "Serialization error during manifest parsing", caused by
//                    the JSON reader's error (also for an I/O error while
//                    reading), "{} at line {} column {}".
base::Result<Manifest> read_manifest_file(const std::filesystem::path& path);
// The same for the manifest already open as `fd`, read from where it stands.
base::Result<Manifest> read_manifest_from(int fd);

// Reads a manifest from bytes already in memory (errors as the
// "Serialization" variant above).
base::Result<Manifest> parse_manifest(std::string_view bytes);

}  // namespace tolvane::package
