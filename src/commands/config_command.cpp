#include "commands/config_command.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "commands/config_edit.h"
#include "commands/config_package_index.h"
#include "output/json_protocol.h"

namespace tolvane::commands {
namespace {

base::Status modifier_add(const cli::ModifierAdd& add) {
  auto loaded = load_config_for_edit(ConfigUse::Add);
  if (!loaded) return base::fail(loaded.error());
  if (loaded->config.modifiers.contains(add.name)) {
    return base::fail(fmt::format(
        "A modifier already exists with name '{}' in {}. Please remove it first if you want to use this name.",
        add.name, base::display_path(loaded->path)));
  }
  loaded->config.modifiers.emplace(add.name, config::NamedPackageIndex{add.package_index_name});
  return config::save_core_config(loaded->config);
}

base::Status modifier_remove(const cli::ModifierRemove& remove) {
  auto loaded = load_config_for_edit(ConfigUse::Remove);
  if (!loaded) return base::fail(loaded.error());
  if (loaded->config.modifiers.erase(remove.name) == 0) {
    return base::fail(fmt::format("No modifier found with name '{}' in {}", remove.name,
                                  base::display_path(loaded->path)));
  }
  return config::save_core_config(loaded->config);
}

base::Status modifier_list(const output::Output& output) {
  auto loaded = load_config_for_edit(ConfigUse::List);
  if (!loaded) return base::fail(loaded.error());
  if (const auto* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{modifier_listing_json(loaded->config.modifiers)}});
  } else {
    output::write_text(output, modifier_listing_yaml(loaded->config.modifiers));
  }
  return {};
}

}  // namespace

std::string modifier_listing_yaml(const std::map<std::string, config::ModifierConfig>& modifiers) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "configs" << YAML::Value;
  if (modifiers.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& [name, modifier] : modifiers) {
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value;
    emit_yaml_string(out, name);
    out << YAML::Key << "config" << YAML::Value;
    if (const auto* named = std::get_if<config::NamedPackageIndex>(&modifier)) {
      out << YAML::BeginMap << YAML::Key << "package_index_name" << YAML::Value;
      emit_yaml_string(out, named->package_index_name);
      out << YAML::EndMap;
    } else {
      const auto& legacy = std::get<config::CargoPackageIndex>(modifier);
      if (!legacy.package_index_url && !legacy.git_fetch_with_cli) out << YAML::Flow;
      out << YAML::BeginMap;
      if (legacy.package_index_url) {
        out << YAML::Key << "package_index_url" << YAML::Value;
        emit_yaml_string(out, std::string(legacy.package_index_url->as_str()));
      }
      if (legacy.git_fetch_with_cli) out << YAML::Key << "git_fetch_with_cli" << YAML::Value << true;
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return yaml_document_text(out);
}

nlohmann::json modifier_listing_json(const std::map<std::string, config::ModifierConfig>& modifiers) {
  nlohmann::json configs = nlohmann::json::array();
  for (const auto& [name, modifier] : modifiers) {
    nlohmann::json config = nlohmann::json::object();
    if (const auto* named = std::get_if<config::NamedPackageIndex>(&modifier)) {
      config["package_index_name"] = named->package_index_name;
    } else {
      const auto& legacy = std::get<config::CargoPackageIndex>(modifier);
      if (legacy.package_index_url) config["package_index_url"] = std::string(legacy.package_index_url->as_str());
      if (legacy.git_fetch_with_cli) config["git_fetch_with_cli"] = true;
    }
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
            return modifier_add(sub);
          } else if constexpr (std::is_same_v<T, cli::ModifierRemove>) {
            return modifier_remove(sub);
          } else {
            return modifier_list(output);
          }
        },
        modifier->command);
  }
  return package_index_command(std::get<cli::PackageIndex>(opts.command), output);
}

}  // namespace tolvane::commands
