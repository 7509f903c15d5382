#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"
#include "registry/backend.h"

namespace tolvane::commands {

// The log target of writing an offline source.
inline constexpr const char* OFFLINE_SOURCE_LOG_TARGET = "tolvane::offline_source";

// The `prepare-offline` command: writes an offline source at the path from
// the run's package index, then installs or upgrades every command package
// of that index in the home directory.
base::Status prepare_offline_source(const cli::PrepareOfflineSourceOpts& opts,
                                    const std::optional<config::ModifierConfig>& modifier,
                                    const std::shared_ptr<output::Output>& output, package::StoreRun& run);

// What the export half found or wrote.
enum class ExportOutcome {
  Written,
  // Written, but the index has no folder of the running platform (its
  // archive was answered 404): the source lacks that platform's index.
  WrittenWithoutPlatformIndex,
  // `package-index` already held a complete offline source (an earlier run
  // wrote it and ended before or during its installing half): kept as it
  // is.
  AlreadyComplete,
};

// The export half: `package-index` (the index mirrored for the running
// platform; refused when not empty, unless it is a complete offline
// source), `package-repository` (the newest tarball of every package, each
// named only once its checksum matched) and an empty `subcommand-resources`
// below `path`. Fails with "Failed to export registry as offline source"
// over the export error, also when the index has neither the running
// platform's folder nor any package for it (nothing would be exported).
// It begins the change of `home` in `run` (`package::StoreRun::begin_changing`)
// once the folders are made, before it writes in them.
base::Result<ExportOutcome> export_offline_source(const registry::RegistryBackend& index,
                                                  const std::filesystem::path& path,
                                                  const std::filesystem::path& home, package::StoreRun& run);

}  // namespace tolvane::commands
