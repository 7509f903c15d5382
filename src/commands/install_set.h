#pragma once

// Install-set files: a JSON or YAML document (chosen by the file's extension)
// naming commands with the version requirements to install them at.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "semver/semver.h"

namespace tolvane::commands {

// Command name to requirement, in ascending byte order of the name.
using InstallSet = std::map<std::string, semver::VersionReq>;

enum class InstallSetFormat { Json, Yaml };

// The text after the last dot of the path's last component; none when the
// component has no dot, starts with its only dot, is "..", or is missing.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Reads the file at `path`. A bare version in the file is a caret
// requirement. Fails with "Unable to get extension for: ...",
// "Unrecognised file extension: ...", "Failed to read: ..." (over the I/O
// error) or "Failed to parse '...' as JSON|YAML" (over the reader's error).
base::Result<InstallSet> read_install_set(const std::filesystem::path& path);

// Decodes a document already in memory; the error is the reader's own.
base::Result<InstallSet> parse_install_set(std::string_view text, InstallSetFormat format);

}  // namespace tolvane::commands
