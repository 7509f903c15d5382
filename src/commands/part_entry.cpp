// The yaml part's entry point.

#include "commands/part.h"
#include "module/part_entry.h"

namespace {

// Designated initializers must follow the order in which YamlPart declares its members, so a new
// entry takes the same position in both.
const tolvane::commands::YamlPart PART{
    .modifier_listing_yaml_text = &tolvane::commands::impl::modifier_listing_yaml_text,
    .package_index_listing_yaml_text = &tolvane::commands::impl::package_index_listing_yaml_text,
    .install_set_yaml_content = &tolvane::commands::impl::install_set_yaml_content,
};

}  // namespace

TOLVANE_MODULE_TABLE(PART)
