#include "commands/config_command.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "commands/config_package_index.h"
#include "output/json_protocol.h"

namespace tolvane::commands {
namespace {

struct Loaded {
  std::filesystem::path path;
  config::Config config;
};

// A missing file counts as a configuration with nothing in it.
base::Result<Loaded> load() {
  auto path = config::core_config_path();
  if (!path) return base::fail(path.error());
  auto loaded = config::load_core_config(*path);
  if (!loaded) return base::fail(loaded.error());
  return Loaded{*path, loaded->value_or(config::Config{})};
}

base::Status modifier_add(const cli::ModifierAdd& add) {
  auto loaded = load();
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
  auto loaded = load();
  if (!loaded) return base::fail(loaded.error());
  if (loaded->config.modifiers.erase(remove.name) == 0) {
    return base::fail(fmt::format("No modifier found with name '{}' in {}", remove.name,
                                  base::display_path(loaded->path)));
  }
  return config::save_core_config(loaded->config);
}

base::Status modifier_list(const output::Output& output) {
  auto loaded = load();
  if (!loaded) return base::fail(loaded.error());
  if (const auto* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{modifier_listing_json(loaded->config.modifiers)}});
  } else {
    output::write_text(output, modifier_listing_yaml(loaded->config.modifiers));
  }
  return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? then a decimal number: ".5", "1", "1_000", "1.", "1.5", each
// optionally followed by an exponent "e7", "E-3".
bool is_yaml_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  } else {
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// "12:30", "1:2:59": digits, then one or more groups of ":" and a number
// below 60 written with one or two digits.
bool is_yaml_sexagesimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0 || i == s.size()) return false;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t n = i - start;
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
  }
  return true;
}

// Plain YAML scalars that a reader would take for something other than this
// very string (a number, a boolean, null, or text with syntax). A plain scan,
// linear in the text, whatever its length.
bool reads_as_non_string(std::string_view s) {
  static constexpr std::string_view WORDS[] = {
      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",
      "Y",     "yes",  "Yes",  "YES",  "n",    "N",    "no",   "No",    "NO",    "on",    "On",
      "ON",    "off",  "Off",  "OFF",  ".nan", ".NaN", ".NAN"};
  for (std::string_view word : WORDS)
    if (s == word) return true;
  if (is_yaml_number(s)) return true;
  std::string_view unsigned_part = s;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    bool all = true;
    for (char c : s.substr(2)) all = all && (is_hex_digit(c) || c == '_');
    if (all) return true;
  }
  return is_yaml_sexagesimal(s);
}

// Such scalars are quoted, so the listing reads back to the same values.
void emit_string(YAML::Emitter& out, const std::string& text) {
  if (text.empty() || reads_as_non_string(text)) {
    out << YAML::DoubleQuoted << text;
  } else {
    out << text;
  }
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
    emit_string(out, name);
    out << YAML::Key << "config" << YAML::Value;
    if (const auto* named = std::get_if<config::NamedPackageIndex>(&modifier)) {
      out << YAML::BeginMap << YAML::Key << "package_index_name" << YAML::Value;
      emit_string(out, named->package_index_name);
      out << YAML::EndMap;
    } else {
      const auto& legacy = std::get<config::CargoPackageIndex>(modifier);
      if (!legacy.package_index_url && !legacy.git_fetch_with_cli) out << YAML::Flow;
      out << YAML::BeginMap;
      if (legacy.package_index_url) {
        out << YAML::Key << "package_index_url" << YAML::Value;
        emit_string(out, std::string(legacy.package_index_url->as_str()));
      }
      if (legacy.git_fetch_with_cli) out << YAML::Key << "git_fetch_with_cli" << YAML::Value << true;
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  std::string text = out.c_str();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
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
