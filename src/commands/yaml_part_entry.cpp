// The YAML library's entry point.

#include "commands/yaml_part.h"

namespace {

// The table has static storage, so the pointer that the entry function hands out stays valid for
// as long as the library is loaded.
const tolvane::commands::YamlPart PART{
    .modifier_listing_yaml_text = &tolvane::commands::modifier_listing_yaml_text,
    .package_index_listing_yaml_text = &tolvane::commands::package_index_listing_yaml_text,
    .install_set_yaml_content = &tolvane::commands::install_set_yaml_content,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* tolvane_yaml_module_api() { return &PART; }
