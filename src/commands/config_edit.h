#pragma once

// What the `config` subcommands share: reading the core configuration for an
// edit, and writing listings as YAML that reads back to the same values.

#include <yaml-cpp/yaml.h>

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

// Writes the text as a YAML string scalar, quoted when a reader would take
// the plain form for something else (a number, a boolean, null).
void emit_yaml_string(YAML::Emitter& out, const std::string& text);

// The emitter's document without surrounding white space.
std::string yaml_document_text(const YAML::Emitter& out);

}  // namespace tolvane::commands
