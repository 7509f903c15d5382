/*
 * Adds, removes and lists the named package indexes of the core configuration.
 * package_index_command picks the handler by the type of the subcommand. Adding asks the server
 * for its init configuration, builds the entry from the answer and only then loads, checks and
 * saves the configuration; removing and listing fetch nothing. A listing is written as JSON when
 * the output has a JSON writer, otherwise as YAML.
 */
#include "commands/config_package_index.h"

#include <fmt/format.h>

#include <array>

#include "base/fs.h"
#include "commands/config_edit.h"
#include "commands/yaml.h"
#include "output/json_protocol.h"
#include "registry/init_config.h"

namespace tolvane::commands {
namespace {

base::Status add(const cli::PackageIndexAdd& add, const output::Output& output) {
  const std::optional<config::SecretAccessFileConfig> access = secret_access_from_opts(add.secret_access);
  // The server is asked first: a name clash is only reported for an index
  // that could be reached.
  auto init = registry::fetch_init_config(add.url, access);
  if (!init) {
    // This one error gets the hint about the token options as context; the others are passed on
    // unchanged.
    if (init.error().variant() == registry::INIT_IDENTITY_TOKEN_REQUIRED) {
      return base::fail(base::Error::context(std::string(registry::TOKEN_OPTIONS_HINT), init.error()));
    }
    return base::fail(init.error());
  }
  // A token source given for an index that needs none served the fetch only.
  config::PackageIndexConfig entry{config::ArtifactoryConfig{
      std::move(init->base_url), std::move(init->path_segments), init->token_required ? access : std::nullopt}};

  // Loaded after the fetch, so the edit lock is not held while the server answers.
  auto loaded = load_config_for_edit(ConfigUse::Add, output);
  if (!loaded) return base::fail(loaded.error());
  if (loaded->config.package_indexes.contains(add.name)) {
    return base::fail(fmt::format(
        "A package index configuration already exists with name '{}' in {}. Please remove it first if you want to "
        "use this name.",
        add.name, base::display_path(loaded->path)));
  }
  loaded->config.package_indexes.emplace(add.name, std::move(entry));
  // The modifier goes into the same save as the index, so both are written together. An existing
  // modifier of that name is pointed at the new index, where `config modifier add` would refuse.
  if (add.modifier) loaded->config.modifiers.insert_or_assign(*add.modifier, config::NamedPackageIndex{add.name});
  return config::save_core_config(loaded->config);
}

base::Status remove(const cli::PackageIndexRemove& remove, const output::Output& output) {
  auto loaded = load_config_for_edit(ConfigUse::Remove, output);
  if (!loaded) return base::fail(loaded.error());
  if (loaded->config.package_indexes.erase(remove.name) == 0) {
    return base::fail(fmt::format("No package index configuration found with name '{}' in {}", remove.name,
                                  base::display_path(loaded->path)));
  }
  return config::save_core_config(loaded->config);
}

base::Status list(const output::Output& output) {
  auto loaded = load_config_for_edit(ConfigUse::List, output);
  if (!loaded) return base::fail(loaded.error());
  if (const auto* writer = output.json_writer()) {
    output::write_output_message(*writer,
                                 output::OutputMessage{output::Info{package_index_listing_json(loaded->config.package_indexes)}});
  } else {
    auto text = package_index_listing_yaml_text(loaded->config.package_indexes);
    if (!text) return base::fail(text.error());
    output::write_text(output, *text);
  }
  return {};
}

}  // namespace

std::optional<config::SecretAccessFileConfig> secret_access_from_opts(const cli::SecretAccessOpts& opts) {
  if (opts.keychain_entry_name) return config::KeychainConfig{*opts.keychain_entry_name};
  if (opts.environment_variable_name) return config::EnvironmentVariableConfig{*opts.environment_variable_name};
  // The emptiness check guards front() and begin() + 1. The first word is the executable and the
  // rest its arguments: {"get", "-n", "x"} gives executable "get" with args {"-n", "x"}.
  if (!opts.secret_command.empty()) {
    return config::CommandConfig{
        opts.secret_command.front(),
        std::vector<std::string>(opts.secret_command.begin() + 1, opts.secret_command.end())};
  }
  return std::nullopt;
}


// Starts from the JSON form used for the file. Dumping it to text and parsing that again moves it
// from the insertion-ordered type to the sorted one; the replace handler turns invalid UTF-8 into
// U+FFFD where the default handler would throw.
nlohmann::json package_index_listing_json(const std::map<std::string, config::PackageIndexConfig>& indexes) {
  nlohmann::json configs = nlohmann::json::array();
  for (const auto& [name, index] : indexes) {
    // The generic value sorts the members of the file's form by key.
    nlohmann::json config = nlohmann::json::parse(
        config::package_index_config_json(index).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // The file keeps the credentials of the address; a listing never shows them.
    config["base_url"] = index.artifactory.base_url.display();
    configs.push_back({{"config", std::move(config)}, {"name", name}});
  }
  return {{"configs", std::move(configs)}};
}

base::Status package_index_command(const cli::PackageIndex& opts, const output::Output& output) {
  return std::visit(
      [&](const auto& sub) -> base::Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, cli::PackageIndexAdd>) {
          return add(sub, output);
        } else if constexpr (std::is_same_v<T, cli::PackageIndexRemove>) {
          return remove(sub, output);
        } else {
          // Whatever type is neither add nor remove lands here, so a new subcommand needs its own
          // branch above or it would be treated as a listing.
          return list(output);
        }
      },
      opts.command);
}

}  // namespace tolvane::commands
