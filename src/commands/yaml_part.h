#pragma once

// What the commands do with YAML, in a library of its own (module/parts.h):
// yaml-cpp is mapped only by a run that writes or reads YAML.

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

struct YamlPart {
  decltype(&tolvane::commands::modifier_listing_yaml_text) modifier_listing_yaml_text;
  decltype(&tolvane::commands::package_index_listing_yaml_text) package_index_listing_yaml_text;
  decltype(&tolvane::commands::install_set_yaml_content) install_set_yaml_content;
};

}  // namespace tolvane::commands
