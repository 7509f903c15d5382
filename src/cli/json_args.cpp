/*
 * Turns a command definition into a JSON description and prints it. node handles one command: its
 * flags, its positional arguments, then its subcommands through describe_subcommand, which calls
 * node again. derive_value_descriptions supplies the `values` of both kinds of argument.
 * print_json_args feeds in the real definition plus an argument made from the configured
 * modifiers. ordered_json keeps keys as inserted, so the order of assignments is the order of the
 * output.
 */
#include "cli/json_args.h"

#include <algorithm>

#include "base/stdout.h"
#include "cli/definition.h"
#include "config/config.h"

namespace tolvane::cli {
namespace {

using nlohmann::ordered_json;

// Indexed by the numeric value of ValueHint and searched to get back to it, so the entries must
// stand in the order of the enum.
constexpr std::string_view HINT_NAMES[] = {
    "BUILD_INFO", "DESCRIPTION",   "EMAIL",          "ERASE_OPTIONS",   "FILE", "NAME",    "KRS_REPOSITORY",
    "KRS_VERSION", "PACKAGE_INDEX", "PACKAGE_REPOSITORY", "PATH",      "PLATFORM", "SERIAL_PORT", "SERIAL_NUMBER",
    "SERIAL_NUMBERS", "TOOLCHAIN_INDEX", "URL",        "VERSION",         "UNKNOWN"};

std::string dashed(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

ordered_json optional_of(ordered_json inner) {
  ordered_json o = ordered_json::object();
  o["optional"] = std::move(inner);
  return o;
}

ordered_json node(const argparse::Command& cmd, bool top_level) {
  ordered_json out = ordered_json::object();
  if (!top_level) out["name"] = cmd.name();
  const bool add_version = top_level && cmd.get_version().has_value();
  // The version record can appear at the top level alone, the help record at each level where the
  // help flag is not disabled.
  out["flags"] = describe_flags(cmd.args(), add_version, !cmd.is_disable_help_flag());
  ordered_json arguments = ordered_json::array();
  for (const argparse::Arg& a : cmd.args()) {
    if (auto d = describe_positional_argument(a)) arguments.push_back(std::move(*d));
  }
  out["arguments"] = std::move(arguments);
  ordered_json subs = ordered_json::array();
  for (const argparse::Command& sub : cmd.subcommands()) {
    // Skipping a hidden command drops everything below it too.
    if (!sub.is_hidden()) subs.push_back(describe_subcommand(sub));
  }
  out["subcommands"] = std::move(subs);
  if (top_level) out["allow_external_subcommands"] = cmd.is_allow_external_subcommands();
  return out;
}

}  // namespace

std::string_view value_hint_name(ValueHint hint) { return HINT_NAMES[static_cast<std::size_t>(hint)]; }

ValueHint value_hint_from_name(std::string_view value_name) {
  // A second spelling of SERIAL_PORT. Other names must match exactly, so `COMMANDS` ends as
  // Unknown.
  if (value_name == "SERIALPORT") return ValueHint::SerialPort;
  for (std::size_t i = 0; i < std::size(HINT_NAMES); ++i) {
    if (HINT_NAMES[i] == value_name) return static_cast<ValueHint>(i);
  }
  return ValueHint::Unknown;
}

ArgumentDescription modifier_argument(const std::vector<std::string>& modifier_names) {
  ordered_json possible = ordered_json::array();
  for (const std::string& name : modifier_names) possible.push_back("+" + name);
  ordered_json inner = ordered_json::object();
  inner["possible"] = std::move(possible);
  ordered_json arg = ordered_json::object();
  arg["name"] = "modifier";
  arg["values"] = ordered_json::array({optional_of(std::move(inner))});
  return arg;
}

// Possible values take precedence over value names, and a bare count is used when there are
// neither. A SetTrue flag takes no value and gets an empty array.
ordered_json derive_value_descriptions(const argparse::Arg& arg) {
  ordered_json out = ordered_json::array();
  if (arg.get_action() == argparse::ArgAction::SetTrue) return out;
  // Options are not wrapped: leaving one out leaves out its value as well.
  const bool optional = arg.is_positional() && !arg.is_required();
  // Only a declared upper bound counts; an unbounded count never reaches the
  // copies below in this program's definition.
  const std::size_t n = arg.num_args_declared() ? arg.max_values().value_or(0) : 0;
  if (!arg.get_possible_values().empty()) {
    ordered_json possible = ordered_json::array();
    for (const argparse::PossibleValue& v : arg.get_possible_values()) {
      possible.push_back(v.name);
      for (const std::string& alias : v.aliases) possible.push_back(alias);
    }
    ordered_json d = ordered_json::object();
    d["possible"] = std::move(possible);
    if (optional) d = optional_of(std::move(d));
    // A declared maximum of 2 repeats the description twice; with none declared it still appears
    // once.
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) out.push_back(d);
    return out;
  }
  if (!arg.value_names().empty()) {
    // One entry per name, whatever the word count: `search` gives
    // [{"optional":{"type":"UNKNOWN"}}].
    for (const std::string& name : arg.value_names()) {
      ordered_json d = ordered_json::object();
      d["type"] = value_hint_name(value_hint_from_name(name));
      out.push_back(optional ? optional_of(std::move(d)) : std::move(d));
    }
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    ordered_json d = ordered_json::object();
    d["type"] = value_hint_name(ValueHint::Unknown);
    out.push_back(std::move(d));
  }
  return out;
}

ordered_json describe_flags(const std::vector<argparse::Arg>& args, bool add_version, bool add_help) {
  ordered_json out = ordered_json::array();
  auto record = [](std::string name, ordered_json long_name, ordered_json short_name, ordered_json values) {
    ordered_json f = ordered_json::object();
    f["name"] = std::move(name);
    f["long"] = std::move(long_name);
    f["short"] = std::move(short_name);
    f["values"] = std::move(values);
    return f;
  };
  for (const argparse::Arg& a : args) {
    if (a.is_hidden() || a.is_positional()) continue;
    // The name comes from the id, not from what is typed: `list_upgradeable_only` gives the name
    // `list-upgradeable-only` and the long form `outdated`. A missing form is written as null, so
    // the key is still there.
    out.push_back(record(dashed(a.id()), a.get_long() ? ordered_json(*a.get_long()) : ordered_json(nullptr),
                         a.get_short() ? ordered_json(std::string(1, *a.get_short())) : ordered_json(nullptr),
                         derive_value_descriptions(a)));
  }
  if (add_version) out.push_back(record("version", "version", nullptr, ordered_json::array()));
  if (add_help) out.push_back(record("help", "help", nullptr, ordered_json::array()));
  return out;
}

std::optional<ArgumentDescription> describe_positional_argument(const argparse::Arg& arg) {
  if (!arg.is_positional()) return std::nullopt;
  ordered_json d = ordered_json::object();
  d["name"] = dashed(arg.id());
  d["values"] = derive_value_descriptions(arg);
  return d;
}

ordered_json describe_subcommand(const argparse::Command& cmd) { return node(cmd, false); }

std::string cli_description_json(const argparse::Command& definition,
                                 const std::vector<ArgumentDescription>& extra_arguments) {
  ordered_json top = node(definition, true);
  // Inserting at the front puts the modifier before the declared arguments; of several extras the
  // last would come first.
  for (const ArgumentDescription& extra : extra_arguments) top["arguments"].insert(top["arguments"].begin(), extra);
  // With replace, invalid UTF-8, say in a modifier name, becomes U+FFFD; the default handler would
  // throw.
  return top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An unknown path, a failed load and an absent configuration all give an empty list, so the
// description can still be printed.
std::vector<std::string> configured_modifier_names() {
  std::vector<std::string> names;
  auto path = config::core_config_path();
  if (!path) return names;
  auto loaded = config::load_core_config(*path);
  if (!loaded || !*loaded) return names;
  for (const auto& [name, modifier] : (*loaded)->modifiers) names.push_back(name);
  return names;
}

void print_json_args() {
  base::print_line_or_die(
      cli_description_json(build_cli_command(), {modifier_argument(configured_modifier_names())}));
}

}  // namespace tolvane::cli
