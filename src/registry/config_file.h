#pragma once

// A package index's `config.json`: what kind of index it is and where its
// package tarballs are downloaded from. Read from the server before every
// download, and from an offline source's folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvane::registry {

// A segment of the executables' path: the platform folder's name, or a
// literal text.
struct PlatformSegment {
  bool operator==(const PlatformSegment&) const = default;
};
using PathSegment = std::variant<PlatformSegment, std::string>;

struct ArtifactoryExecutables {
  std::vector<PathSegment> path_segments;
  bool operator==(const ArtifactoryExecutables&) const = default;
};

// The download settings (layout version "1").
struct ArtifactoryConfigV1 {
  // Template with the placeholders "{crate}", "{name}" and "{version}".
  std::string download_url;
  std::optional<ArtifactoryExecutables> executables;
  bool operator==(const ArtifactoryConfigV1&) const = default;
};

// {"type": "artifactory", "versions": {"1": {...}}}
struct MultiVersionConfig {
  ArtifactoryConfigV1 v1;
  bool operator==(const MultiVersionConfig&) const = default;
};
// {"type": "artifactory", "version": "1", "download_url": ..., "executables": ...}
struct LegacyConfig {
  ArtifactoryConfigV1 settings;
  bool operator==(const LegacyConfig&) const = default;
};
using ArtifactoryConfigMigration = std::variant<MultiVersionConfig, LegacyConfig>;

// A legacy git-based index ({"dl": ...}): recognised only to be refused.
struct CargoRegistryConfig {
  std::string dl;
  bool operator==(const CargoRegistryConfig&) const = default;
};

using RegistryConfigFile = std::variant<ArtifactoryConfigMigration, CargoRegistryConfig>;

// Reads a document's text. JSON syntax errors are the reader's own; a
// well-formed document of no known layout fails with "data did not match any
// variant of untagged enum RegistryConfigFile".
base::Result<RegistryConfigFile> parse_registry_config_file(std::string_view text);
// The same from a generic JSON value (a server's file, read with
// `into_json`; of equal keys only the last was kept).
base::Result<RegistryConfigFile> registry_config_file_from_json(const nlohmann::json& value);

// Reads `dir`/config.json. Fails with `ConfigDoesNotExist`, `Io` or
// `JsonError` (the reader's error as cause).
base::Result<RegistryConfigFile> read_registry_config_file(const std::filesystem::path& dir);

// The download settings of an Artifactory configuration; none for the
// legacy git kind.
std::optional<ArtifactoryConfigV1> download_settings(const RegistryConfigFile& config);

}  // namespace tolvane::registry
