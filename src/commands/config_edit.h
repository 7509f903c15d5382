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
// lock from before the read on. An error of the read comes before one of the
// lock.
base::Result<LoadedConfig> load_config_for_edit(ConfigUse use);

// Writes the text as a YAML string scalar, quoted when a reader would take
// the plain form for something else (a number, a boolean, null).
void emit_yaml_string(YAML::Emitter& out, const std::string& text);

// The emitter's document without surrounding white space.
std::string yaml_document_text(const YAML::Emitter& out);

}  // namespace tolvane::commands
