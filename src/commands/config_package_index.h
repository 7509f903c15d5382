#pragma once

// `config package-index add|remove|list`: the named Artifactory package
// indexes of the core configuration file.

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::commands {

base::Status package_index_command(const cli::PackageIndex& opts, const output::Output& output);

// The token source the options name: the keychain entry, else the
// environment variable, else the command; none without any.
std::optional<config::SecretAccessFileConfig> secret_access_from_opts(const cli::SecretAccessOpts& opts);

// The YAML text of the listing (without surrounding white space).
std::string package_index_listing_yaml(const std::map<std::string, config::PackageIndexConfig>& indexes);

// The generic JSON value of the listing: {"configs": [{"config", "name"}...]}.
nlohmann::json package_index_listing_json(const std::map<std::string, config::PackageIndexConfig>& indexes);

}  // namespace tolvane::commands
