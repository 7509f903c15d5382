#include "commands/config_edit.h"

namespace tolvane::commands {

base::Result<LoadedConfig> load_config_for_edit() {
  auto path = config::core_config_path();
  if (!path) return base::fail(path.error());
  auto loaded = config::load_core_config(*path);
  if (!loaded) return base::fail(loaded.error());
  return LoadedConfig{*path, loaded->value_or(config::Config{})};
}

}  // namespace tolvane::commands
