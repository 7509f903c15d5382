#pragma once

// What the `config` subcommands share: reading the core configuration for an
// edit (the YAML listings are in config_yaml.cpp).

#include <filesystem>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::commands {

struct LoadedConfig {
  std::filesystem::path path;
  config::Config config;
  // Held by a change until the new content is in place.
  config::EditLock lock;
};

// What a command does with the configuration it loads.
enum class ConfigUse {
  List,    // reads it only
  Remove,  // may rewrite an existing file
  Add,     // may create the file and its folder
};

// The core configuration read afresh; a missing file counts as a
// configuration with nothing in it. A change holds the configuration's edit
// lock from before the read on; a long wait for it is told on `output`. An
// error of the read comes before one of the lock.
base::Result<LoadedConfig> load_config_for_edit(ConfigUse use, const output::Output& output);

}  // namespace tolvane::commands
