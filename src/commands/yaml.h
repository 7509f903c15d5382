#pragma once

// What the commands do with YAML: the yaml part (commands/part.h), whose
// library (yaml-cpp) is mapped only by a run that writes or reads YAML.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "jsonread/jsonread.h"

namespace tolvane::commands {

// The YAML listings (config_command.h, config_package_index.h); fail only
// when the YAML library cannot be opened.
base::Result<std::string> modifier_listing_yaml_text(const std::map<std::string, config::ModifierConfig>& modifiers);
base::Result<std::string> package_index_listing_yaml_text(
    const std::map<std::string, config::PackageIndexConfig>& indexes);

// An install-set document in YAML as the reader's values (install_set.h).
jsonread::Result<jsonread::Content> install_set_yaml_content(std::string_view text);

// Whether the YAML library can be opened, with the loader's whole error
// when not: that is no fault of the document.
base::Status yaml_available();

}  // namespace tolvane::commands
