/*
 * Carries out the `config` subcommands for modifiers and hands the `package-index` ones on to
 * package_index_command. config_command picks the handler by the type held in the option variant.
 * Each modifier handler first reads the configuration through load_config_for_edit; add and remove
 * then change it in memory and save it as their last step, while list only prints it. The edit
 * lock sits in the loaded value, so it is held until the save has returned.
 */
#include "commands/config_command.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "commands/config_edit.h"
#include "commands/config_package_index.h"
#include "commands/yaml.h"
#include "output/json_protocol.h"

namespace tolvane::commands {
namespace {

base::Status modifier_add(const cli::ModifierAdd& add, const output::Output& output) {
  auto loaded = load_config_for_edit(ConfigUse::Add, output);
  if (!loaded) return base::fail(loaded.error());
  // A taken name is refused before anything is changed, so the file stays as it was; the emplace
  // below would otherwise silently keep the old entry.
  if (loaded->config.modifiers.contains(add.name)) {
    return base::fail(fmt::format(
        "A modifier already exists with name '{}' in {}. Please remove it first if you want to use this name.",
        add.name, base::display_path(loaded->path)));
  }
  loaded->config.modifiers.emplace(add.name, config::NamedPackageIndex{add.package_index_name});
  return config::save_core_config(loaded->config);
}

base::Status modifier_remove(const cli::ModifierRemove& remove, const output::Output& output) {
  auto loaded = load_config_for_edit(ConfigUse::Remove, output);
  if (!loaded) return base::fail(loaded.error());
  // erase returns the number of removed entries, 0 or 1 for a map, so no separate lookup is needed
  // and an unknown name ends without a save.
  if (loaded->config.modifiers.erase(remove.name) == 0) {
    return base::fail(fmt::format("No modifier found with name '{}' in {}", remove.name,
                                  base::display_path(loaded->path)));
  }
  return config::save_core_config(loaded->config);
}

base::Status modifier_list(const output::Output& output) {
  auto loaded = load_config_for_edit(ConfigUse::List, output);
  if (!loaded) return base::fail(loaded.error());
  if (const auto* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{modifier_listing_json(loaded->config.modifiers)}});
  } else {
    auto text = modifier_listing_yaml_text(loaded->config.modifiers);
    if (!text) return base::fail(text.error());
    output::write_text(output, *text);
  }
  return {};
}

}  // namespace


nlohmann::json modifier_listing_json(const std::map<std::string, config::ModifierConfig>& modifiers) {
  nlohmann::json configs = nlohmann::json::array();
  for (const auto& [name, modifier] : modifiers) {
    nlohmann::json config = nlohmann::json::object();
    if (const auto* named = std::get_if<config::NamedPackageIndex>(&modifier)) {
      config["package_index_name"] = named->package_index_name;
    } else {
      // std::get throws for any other alternative, so a further kind of modifier needs its own
      // branch here and in modifier_listing_yaml.
      const auto& legacy = std::get<config::CargoPackageIndex>(modifier);
      if (legacy.package_index_url) config["package_index_url"] = legacy.package_index_url->display();
      // Left out when false, so an entry with neither field set is listed with an empty object.
      if (legacy.git_fetch_with_cli) config["git_fetch_with_cli"] = true;
    }
    // Each inner pair starts with a string, which makes the library build an object here and not
    // an array.
    configs.push_back({{"config", std::move(config)}, {"name", name}});
  }
  return {{"configs", std::move(configs)}};
}

base::Status config_command(const cli::ConfigOpts& opts, const output::Output& output) {
  if (const auto* modifier = std::get_if<cli::Modifier>(&opts.command)) {
    return std::visit(
        [&](const auto& sub) -> base::Status {
          using T = std::decay_t<decltype(sub)>;
          if constexpr (std::is_same_v<T, cli::ModifierAdd>) {
            return modifier_add(sub, output);
          } else if constexpr (std::is_same_v<T, cli::ModifierRemove>) {
            return modifier_remove(sub, output);
          } else {
            return modifier_list(output);
          }
        },
        modifier->command);
  }
  return package_index_command(std::get<cli::PackageIndex>(opts.command), output);
}

}  // namespace tolvane::commands
