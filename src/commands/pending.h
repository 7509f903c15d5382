#pragma once

// Stand-ins for two pieces that land separately: opening an offline source
// and the core update check. The merge that brings the real ones deletes
// this file and its .cpp and includes commands/offline_source.h and
// commands/core_update_notice.h instead.

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "output/output.h"
#include "platform/platform.h"
#include "registry/backend.h"

namespace tolvane::commands {

inline constexpr const char* OFFLINE_SOURCE_CONTEXT = "Failed to prepare registry from offline source";

base::Result<std::unique_ptr<registry::RegistryBackend>> open_offline_source(const std::filesystem::path& folder);

void check_core_update(const registry::RegistryBackend& index, const platform::Platform& platform,
                       const output::Output& output);

}  // namespace tolvane::commands
