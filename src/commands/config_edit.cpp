#include "commands/config_edit.h"

namespace tolvane::commands {

base::Result<LoadedConfig> load_config_for_edit(ConfigUse use) {
  auto path = config::core_config_path();
  if (!path) return base::fail(path.error());
  base::Result<config::EditLock> lock = config::EditLock();
  if (use != ConfigUse::List) lock = config::lock_for_edit(*path, use == ConfigUse::Add);
  auto loaded = config::load_core_config(*path);
  if (!loaded) return base::fail(loaded.error());
  if (!lock) return base::fail(lock.error());
  return LoadedConfig{*path, loaded->value_or(config::Config{}), std::move(*lock)};
}

}  // namespace tolvane::commands
