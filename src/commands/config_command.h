#pragma once

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::commands {

// `config modifier add|remove|list` and `config package-index ...`.
base::Status config_command(const cli::ConfigOpts& opts, const output::Output& output);

// The YAML text of the modifier listing (without surrounding white space).
std::string modifier_listing_yaml(const std::map<std::string, config::ModifierConfig>& modifiers);

// The generic JSON value of the modifier listing: {"configs": [{"config", "name"}...]}.
nlohmann::json modifier_listing_json(const std::map<std::string, config::ModifierConfig>& modifiers);

}  // namespace tolvane::commands
