// YAML in the package module: the YAML library is opened by the first
// listing or install set written in YAML, not when the module loads.

#include "commands/yaml_part.h"
#include "module/parts.h"

namespace tolvane::commands {
namespace {

base::Result<const YamlPart*> part() { return module::module_part_table<YamlPart>(module::Part::Yaml); }

}  // namespace

base::Result<std::string> modifier_listing_yaml_text(const std::map<std::string, config::ModifierConfig>& modifiers) {
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->modifier_listing_yaml_text(modifiers);
}

base::Result<std::string> package_index_listing_yaml_text(
    const std::map<std::string, config::PackageIndexConfig>& indexes) {
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->package_index_listing_yaml_text(indexes);
}

base::Status yaml_available() {
  if (auto table = part(); !table) return base::fail(table.error());
  return {};
}

jsonread::Result<jsonread::Content> install_set_yaml_content(std::string_view text) {
  auto table = part();
  if (!table) return jsonread::fail(jsonread::DecodeError(table.error().message()));
  return (*table)->install_set_yaml_content(text);
}

}  // namespace tolvane::commands
