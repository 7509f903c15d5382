#pragma once

// The yaml part's table (module/part.h): yaml-cpp is mapped only by a run
// that writes or reads YAML.

#include "commands/yaml.h"

namespace tolvane::commands {

// The implementation in the part's library (config_yaml.cpp,
// install_set_yaml.cpp), reached through the table by the functions of
// yaml.h.
namespace impl {
base::Result<std::string> modifier_listing_yaml_text(const std::map<std::string, config::ModifierConfig>& modifiers);
base::Result<std::string> package_index_listing_yaml_text(
    const std::map<std::string, config::PackageIndexConfig>& indexes);
jsonread::Result<jsonread::Content> install_set_yaml_content(std::string_view text);
}  // namespace impl

struct YamlPart {
  decltype(&impl::modifier_listing_yaml_text) modifier_listing_yaml_text;
  decltype(&impl::package_index_listing_yaml_text) package_index_listing_yaml_text;
  decltype(&impl::install_set_yaml_content) install_set_yaml_content;
};

}  // namespace tolvane::commands
