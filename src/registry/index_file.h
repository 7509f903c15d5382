#pragma once

// The files a package index describes its packages with, per platform
// folder: one version file per package (one JSON object per version) and the
// platform summary `index.json`. The system only reads them.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "semver/semver.h"

namespace tolvane::registry {

// One version of one package, as a line of its version file.
struct IndexEntry {
  std::string name_and_platform;  // "name"
  semver::Version version;        // "vers"
  std::string checksum;           // "cksum": SHA-256 of the tarball, lowercase hex
  bool yanked = false;            // "yanked"
  bool operator==(const IndexEntry&) const = default;
};

// The entries of a version file in file order. The first object that cannot
// be read fails the whole file with the JSON reader's error ("missing field
// `cksum` at line 2 column 40").
base::Result<std::vector<IndexEntry>> parse_index_entries(std::string_view text);

// Reads a version file from disk and parses it. A file that cannot be read
// as UTF-8 text fails with "Failed to read package index file {}" over the
// I/O error; a parse failure is returned as `parse_index_entries` gives it.
base::Result<std::vector<IndexEntry>> read_package_index_file(const std::filesystem::path& path);

// ---- IndexFileError (variant names as below; none has a cause) ----
base::Error version_already_exists(const semver::Version& version);
base::Error version_already_yanked(const semver::Version& version);
base::Error version_not_yanked(const semver::Version& version);
base::Error version_does_not_exist(const semver::Version& version);
// "Unable to find version matching '{}' in the package index file"
base::Error no_matching_version(const semver::VersionReq& requirement);

// The greatest non-yanked entry satisfying the requirement (build metadata
// breaks ties between equal versions; among equal entries the last wins),
// else `NoMatchingVersion`.
base::Result<IndexEntry> select_matching_version(const std::vector<IndexEntry>& entries,
                                                 const semver::VersionReq& requirement);

// A platform folder's `index.json`: package name -> latest version.
struct PlatformIndex {
  std::map<std::string, semver::Version> packages;  // name -> latest_version
};

// Maps a generic JSON value (as `HttpResponse::into_json` gives it) to the
// record; the error is the JSON reader's.
base::Result<PlatformIndex> platform_index_from_json(const nlohmann::json& value);

// Names that come from an index (a version line's name, a listing entry)
// become file and folder names. Refused: empty, ".", "..", and names holding
// "/" or NUL. The error is "Invalid name \"{}\" in the package index" (the
// name quoted with escapes).
base::Status check_index_name(std::string_view name);

}  // namespace tolvane::registry
