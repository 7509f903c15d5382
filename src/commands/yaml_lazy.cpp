// What the commands do with YAML: calls into the yaml part, whose library
// is opened by the first listing or install set written in YAML, not when
// the package module loads.

#include "commands/part.h"
#include "module/part_front.h"

namespace tolvane::commands {

base::Result<std::string> modifier_listing_yaml_text(const std::map<std::string, config::ModifierConfig>& modifiers) {
  return module::call_part<&YamlPart::modifier_listing_yaml_text>(modifiers);
}

base::Result<std::string> package_index_listing_yaml_text(
    const std::map<std::string, config::PackageIndexConfig>& indexes) {
  return module::call_part<&YamlPart::package_index_listing_yaml_text>(indexes);
}

base::Status yaml_available() {
  if (auto table = module::part_table<YamlPart>(); !table) return base::fail(table.error());
  return {};
}

jsonread::Result<jsonread::Content> install_set_yaml_content(std::string_view text) {
  auto table = module::part_table<YamlPart>();
  if (!table) return jsonread::fail(jsonread::DecodeError(table.error().message()));
  return (*table)->install_set_yaml_content(text);
}

}  // namespace tolvane::commands
