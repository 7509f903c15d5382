#pragma once

// The notice, in text mode, that the package index offers a newer core than
// the one running.

#include <memory>
#include <optional>
#include <string>

#include "output/output.h"
#include "platform/platform.h"
#include "registry/backend.h"
#include "semver/semver.h"

namespace tolvane::commands {

// The version of the running core, as the build information gives it.
const semver::Version& core_version();

// The notice text when `latest` is newer than `running` (semantic-version
// order, build metadata included); nothing otherwise. The text begins with a
// line feed, so an empty line precedes the sentence; `core_suffix` adds
// " (core)" after the program name.
std::optional<std::string> core_update_notice(const semver::Version& latest, const semver::Version& running,
                                              bool core_suffix);

// Asks the index for its newest core release and writes the notice when it
// is newer than the running core. Every failure of the query only means no
// notice.
void check_core_update(const registry::RegistryBackend& index, const platform::Platform& platform,
                       const output::Output& output);

// The question of `check_core_update`, for a command that asks the index
// many questions together: the notice at its end then waits for no request
// of its own.
registry::PackageQuery core_update_query();

// The notice from the index's answer to `core_update_query`; a failed
// query only means no notice.
void print_core_update_notice(const registry::RegistryResult<registry::ResolvedPackage>& core,
                              const output::Output& output);

// Writes the notice when `latest` is newer than the running core.
void print_core_update_notice(const semver::Version& latest, bool core_suffix, const output::Output& output);

}  // namespace tolvane::commands
