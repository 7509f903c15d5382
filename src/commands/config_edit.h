#pragma once

// What the `config` subcommands share: reading the core configuration for an
// edit (the YAML listings are in config_yaml.cpp).

#include <filesystem>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tolvane::commands {

struct LoadedConfig {
  std::filesystem::path path;
  config::Config config;
};

// The core configuration read afresh; a missing file counts as a
// configuration with nothing in it.
base::Result<LoadedConfig> load_config_for_edit();

}  // namespace tolvane::commands
