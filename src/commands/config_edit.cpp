/*
 * Prepares the core configuration for a `config` subcommand: it finds the path, takes the edit
 * lock unless the use is List, reads the file and hands all three back together.
 */
#include "commands/config_edit.h"

#include "commands/notices.h"

namespace tolvane::commands {

base::Result<LoadedConfig> load_config_for_edit(ConfigUse use, const output::Output& output) {
  auto path = config::core_config_path();
  if (!path) return base::fail(path.error());
  // List keeps this default lock, so the lock check below succeeds for it.
  base::Result<config::EditLock> lock = config::EditLock();
  if (use != ConfigUse::List) {
    lock = config::lock_for_edit(*path, use == ConfigUse::Add,
                                 [&output](std::string_view text) { print_waiting(output, text); });
  }
  auto loaded = config::load_core_config(*path);
  if (!loaded) return base::fail(loaded.error());
  if (!lock) return base::fail(lock.error());
  return LoadedConfig{*path, loaded->value_or(config::Config{}), std::move(*lock)};
}

}  // namespace tolvane::commands
