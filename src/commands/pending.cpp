/*
 * Opening fails for every folder without looking at it, and the core check returns without asking
 * the index anything.
 */
#include "commands/pending.h"

namespace tolvane::commands {

base::Result<std::unique_ptr<registry::RegistryBackend>> open_offline_source(const std::filesystem::path&) {
  return base::fail("Offline sources are not available in this build yet");
}

void check_core_update(const registry::RegistryBackend&, const platform::Platform&, const output::Output&) {}

}  // namespace tolvane::commands
