/*
 * Builds the argparse command tree and supplies the parsers that check argument values. Each
 * built-in command has a factory made from the flag, option and positional helpers;
 * augment_builtin_subcommands gathers them, and build_cli_command joins the result to the
 * top-level options. Commands travel by value, so a function that extends one must have its result
 * assigned back. Arguments, groups and conflict lists refer to each other by id strings, so
 * renaming an id means changing it in each of those places.
 */
#include "cli/definition.h"

#include <algorithm>
#include <iterator>

#include "base/ascii.h"
#include "base/program_name.h"

namespace tolvane::cli {
namespace {

using argparse::Arg;
using argparse::ArgAction;
using argparse::Command;
using argparse::Group;
using argparse::ValueError;
using argparse::ValueKind;

constexpr const char* TOP_LEVEL_TEMPLATE =
    "{bin} {version}\n\nUsage:\n    {bin} [+MODIFIER] [OPTIONS] [SUBCOMMAND]\n\nOptions:\n{options}\n\n\n"
    "Built-in {bin} commands (see installed commands with `list`):\n{subcommands}";

constexpr const char* PACKAGE_INDEX_NAME_HELP = "The name of a configured package index";

// The id is what groups refer to and the long name is what is typed; they can differ, as with
// `list_upgradeable_only`, typed `--outdated`.
Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a = Arg::flag(std::move(id));
  a.long_name(std::move(long_name));
  // Empty help leaves the description unset instead of setting a blank one; `--version` is
  // declared this way.
  if (!help.empty()) a.help(std::move(help));
  return a;
}

// The value name is more than a placeholder in help: json_args.cpp looks it up to choose the value
// type it reports, so `PATH` is reported as PATH and `TO_VERSION` as UNKNOWN. Renaming one can
// change that output too.
Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a = Arg::option(std::move(id));
  a.long_name(std::move(long_name)).value_name(std::move(value_name)).help(std::move(help));
  return a;
}

// json_args.cpp wraps the value in `optional` unless the argument is made required, as by chaining
// .required() on the result.
Arg positional(std::string id, std::string value_name, std::string help) {
  Arg a = Arg::positional(std::move(id));
  a.value_name(std::move(value_name)).help(std::move(help));
  return a;
}

// A value parser from a parse function: its error message becomes the
// invalid-value message. (Text paths stay texts here, so that they must be
// UTF-8; the conversion turns them into paths.)
template <typename F>
argparse::ValueParser checked(F parse) {
  return [parse](const std::string& value) -> std::expected<std::any, ValueError> {
    auto parsed = parse(value);
    if (!parsed) return std::unexpected(ValueError{parsed.error().message(), {}});
    // The any holds exactly the type that parse yields, such as NameVersion for
    // parse_name_version, and any_cast succeeds for that type alone.
    return std::any(std::move(*parsed));
  };
}

// Something to install must be given: words, `--tarball` or `--set`. `--from-offline` or `--force`
// alone does not lift the need for words, and words together with `--set` are refused.
Command install_command() {
  Command c("install");
  c.about("Download and install tolvane commands");
  // One or more words are taken and each passes through parse_name_version, so `install a b=1.2`
  // appends two NameVersion values.
  c.arg(positional("subcommands", "COMMANDS", "List of commands to install for tolvane (format: name[=version])")
            .action(ArgAction::Append)
            .num_args(1, std::nullopt)
            .value_parser(checked(parse_name_version))
            .required_unless_present_any({"tarballs", "install-set"})
            .conflicts_with("install-set"));
  c.arg(option("from_offline_source", "from-offline", "PATH",
               "Install from offline source prepared using `tolvane prepare-offline`"));
  c.arg(option("tarballs", "tarball", "PATH", "Install package tarball directly")
            .action(ArgAction::Append)
            .value_kind(ValueKind::Path));
  // Where this call stands decides where `--package-index-name` comes in the `--json-args`
  // listing, which follows the order of declaration.
  c = registry_args_augment(std::move(c));
  c.arg(flag("force", "force", "Force reinstall of command if it is already installed").short_name('f'));
  c.arg(option("install-set", "set", "install-set", "Install commands and versions as specified in an install-set file")
            .value_kind(ValueKind::Path));
  c.group(Group{"InstallOpts", {"subcommands", "from_offline_source", "tarballs", "force", "install-set"}});
  return c;
}

Command upgrade_command() {
  Command c("upgrade");
  c.about("Upgrade tolvane commands to the latest version");
  // The minimum of one word counts just when words are given at all; without required() the list
  // may be left out. There is no value parser, so `name=1.2` stays one text here.
  c.arg(positional("subcommands", "COMMANDS",
                   "Optional list of specific commands to upgrade. Leave empty to upgrade all installed commands")
            .action(ArgAction::Append)
            .num_args(1, std::nullopt));
  c.arg(option("from_offline_source", "from-offline", "PATH",
               "Upgrade from offline source prepared using `tolvane prepare-offline`"));
  c = registry_args_augment(std::move(c));
  c.group(Group{"UpgradeOpts", {"subcommands", "from_offline_source"}});
  return c;
}

Command uninstall_command() {
  Command c("uninstall");
  // `remove` is a second name for the same command and must also stand in
  // names_builtin_subcommand.
  c.about("Uninstall tolvane commands").visible_alias("remove");
  c.arg(positional("subcommands", "COMMANDS", "List of commands to uninstall from tolvane")
            .action(ArgAction::Append)
            .num_args(1, std::nullopt)
            .required());
  c.group(Group{"UninstallOpts", {"subcommands"}});
  return c;
}

Command prepare_offline_command() {
  Command c("prepare-offline");
  c.about("Prepare local package and resource repositories for offline installs of tolvane commands");
  c.arg(positional("path", "PATH", "Directory where the offline source will be placed").required());
  c = registry_args_augment(std::move(c));
  c.group(Group{"PrepareOfflineSourceOpts", {"path"}});
  return c;
}

Command search_command() {
  Command c("search");
  c.about("Search for installable tolvane commands in the package index");
  c.arg(positional("search_substr", "SEARCH_SUBSTR",
                   "Substring to search for. Leave empty to list all commands for installation"));
  c = registry_args_augment(std::move(c));
  c.group(Group{"SearchOpts", {"search_substr"}});
  return c;
}

Command list_command() {
  Command c("list");
  c.about("List installed tolvane commands");
  c = registry_args_augment(std::move(c));
  c.arg(flag("list_upgradeable_only", "outdated", "List only outdated tolvane commands"));
  c.arg(positional("search_substr", "SEARCH_SUBSTR",
                   "Substring to search for. Leave empty to list all installed commands"));
  c.group(Group{"ListOpts", {"list_upgradeable_only", "search_substr"}});
  return c;
}

Command self_upgrade_command() {
  Command c("self-upgrade");
  c.about("Upgrades the tolvane core functionality to the latest version");
  c.arg(option("from_offline_source", "from-offline", "PATH",
               "Upgrade from offline source prepared using `tolvane prepare-offline`"));
  c = registry_args_augment(std::move(c));
  // A semver::Version is parsed here, whereas `install` turns its versions into a
  // semver::VersionReq.
  c.arg(option("to_version", "to-version", "TO_VERSION",
               "Specifies the version of the core command to target when upgrading. This can be used to install an "
               "older version of core if desired")
            .value_parser(checked(semver::Version::parse)));
  c.arg(option("from_tarball", "from-tarball", "PATH", "Path to a tarball of the tolvane-core package to upgrade to")
            .value_kind(ValueKind::Path));
  c.arg(flag("force", "force", "Force self-uprade even if it is already at the latest or desired version").short_name('f'));
  c.group(Group{"SelfUpgradeOpts", {"from_offline_source", "to_version", "from_tarball", "force"}});
  return c;
}

// For parents with no action of their own: a subcommand has to follow, and a call without
// arguments gets the help text.
Command needs_subcommand(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about)).subcommand_required().arg_required_else_help();
  return c;
}

// These nested `add`, `remove` and `list` belong to `config modifier` and are distinct from
// top-level commands of the same names. Names are taken as plain text; nothing here checks that
// the modifier or the package index exists.
Command modifier_command() {
  Command c = needs_subcommand("modifier", "Subcommands to interact with modifier config entries");
  Command add("add");
  add.about("Add a new modifier config entry");
  add.arg(positional("name", "NAME", "The name of the modifer").required());
  add.arg(option("package_index_name", "package-index-name", "NAME", "Named package index configuration").required());
  Command remove("remove");
  remove.about("Remove a named modifier config entry");
  remove.arg(positional("name", "NAME", "The name of the modifer").required());
  Command list("list");
  list.about("List all modifier config entries");
  c.subcommand(std::move(add)).subcommand(std::move(remove)).subcommand(std::move(list));
  return c;
}

Command package_index_command() {
  Command c = needs_subcommand("package-index", "Subcommands to interact with package index config entries");
  Command add("add");
  add.about("Add a new package index config entry");
  add.arg(positional("name", "NAME", "The name of the package index configuration").required());
  add.arg(positional("url", "URL",
                     "The URL of the package index init.json file which contains the information needed to set up a "
                     "configuration for the package index")
              .required()
              .value_parser(checked(parse_url)));
  add.arg(option("modifier", "modifier", "MODIFIER",
                 "The name of the modifier to create for easy access to this package index"));
  // The secret-access options.
  add.arg(option("keychain_entry_name", "keychain-entry-name", "NAME",
                 "Name of the entry on the keychain that stores the token for accessing the key management service"));
  add.arg(option("environment_variable_name", "environment-variable-name", "NAME",
                 "Name of the environment variable that stores the token for accessing the key management service")
              .long_help("Name of the environment variable that stores the token for accessing the key management "
                         "service.\n\nThis is not recommended for general usage as OS keychain storage is much safer "
                         "however it might suit CI and testing situations where secrets are already managed via "
                         "environment variables"));
  // Takes all the words that follow, even ones that begin with a hyphen: in `--secret-command tool
  // --raw`, `--raw` goes to the tool. Other options of `add` therefore have to come before it.
  add.arg(option("secret_command", "secret-command", "COMMAND",
                 "Command and arguments required to retrieve secret. Do not enclose in quotes or escape. Must be the "
                 "last argument to this command")
              .action(ArgAction::Append)
              .num_args(1, std::nullopt)
              .allow_hyphen_values());
  add.group(Group{"SecretAccessOpts", {"keychain_entry_name", "environment_variable_name", "secret_command"}, false});
  Command remove("remove");
  remove.about("Remove a named package index config entry");
  remove.arg(positional("name", "NAME", "The name of the package index configuration to remove").required());
  Command list("list");
  list.about("List all package index config entries");
  c.subcommand(std::move(add)).subcommand(std::move(remove)).subcommand(std::move(list));
  return c;
}

}  // namespace

// Fits value_parser as it stands, without checked, because a failure returns the list of accepted
// names rather than a message. One array drives both the match and that list, so the two cannot
// drift apart.
std::expected<std::any, ValueError> parse_log_level(const std::string& value) {
  static constexpr LogLevel LEVELS[] = {LogLevel::Off,  LogLevel::Error, LogLevel::Warn,
                                        LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
  for (LogLevel level : LEVELS) {
    const std::string_view name = log_level_name(level);
    if (base::iequals(value, name)) return std::any(level);
  }
  ValueError error;
  for (LogLevel level : LEVELS) error.possible.emplace_back(log_level_name(level));
  return std::unexpected(std::move(error));
}

// Splits at the first `=`. `foo=1.2=3` leaves `1.2=3`, which is cut at its own `=` to give the
// name foo and the requirement `=1.2`; plain `foo` has no requirement. `foo=` still counts as
// having a version, and VersionReq::parse decides on the bare `=`.
base::Result<NameVersion> parse_name_version(const std::string& value) {
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos) return NameVersion{value, std::nullopt};
  std::string version = value.substr(eq + 1);
  if (const std::size_t second = version.find('='); second != std::string::npos) version.resize(second);
  auto req = semver::VersionReq::parse("=" + version);
  if (!req) return base::fail(req.error());
  return NameVersion{value.substr(0, eq), std::move(*req)};
}

base::Result<config::Url> parse_url(const std::string& value) {
  // A URL is one word: blanks and control characters are refused rather
  // than trimmed or encoded.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the <= 0x20 test;
        // the cast lets them go on to Url::parse instead of being refused here.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return base::fail("invalid uri character");
  auto url = config::Url::parse(value);
  if (!url) return base::fail(url.error());
  return std::move(*url);
}

bool names_builtin_subcommand(std::string_view word) {
  // Kept equal to the names and aliases that build_cli_command declares
  // (a unit test compares them).
  static constexpr std::string_view NAMES[] = {"help",   "install", "upgrade",      "uninstall", "remove",
                                               "prepare-offline", "search", "list", "self-upgrade", "config"};
  // The comparison is exact, so `Install` is not a match.
  return std::find(std::begin(NAMES), std::end(NAMES), word) != std::end(NAMES);
}

// `help`, `uninstall` and `config` do without this option. Call it once per command, as a second
// call would declare the same id again. `config modifier add` declares a required option of its
// own with this id instead.
Command registry_args_augment(Command cmd) {
  cmd.arg(option("package_index_name", "package-index-name", "PACKAGE_INDEX_NAME", PACKAGE_INDEX_NAME_HELP));
  cmd.group(Group{"RegistryArgs", {"package_index_name"}});
  return cmd;
}

Command augment_config_subcommands(Command cmd) {
  cmd.subcommand(modifier_command());
  cmd.subcommand(package_index_command());
  return cmd;
}

Command augment_builtin_subcommands(Command cmd) {
  // The order of these calls is the order of the subcommands in the `--json-args` output.
  cmd.subcommand(install_command());
  cmd.subcommand(upgrade_command());
  cmd.subcommand(uninstall_command());
  cmd.subcommand(prepare_offline_command());
  cmd.subcommand(search_command());
  cmd.subcommand(list_command());
  cmd.subcommand(self_upgrade_command());
  Command config = needs_subcommand("config", "Subcommands to interact with the main tolvane configuration");
  config.group(Group{"ConfigOpts", {}});
  cmd.subcommand(augment_config_subcommands(std::move(config)));
  // Undeclared names go to the launcher with their words as texts.
  cmd.allow_external_subcommands();
  return cmd;
}

Command build_cli_command() {
  Command cmd{std::string(base::PROGRAM_NAME)};
  cmd.group(Group{"Opt", {}});
  cmd.group(Group{"CommonArguments", {}});

  // A heading covers the arguments declared after it up to the next heading, so moving an argument
  // past one of these calls moves it in the help as well.
  cmd.next_help_heading("Log options");
  cmd.group(Group{"LoggerArguments", {"log_level", "log_output"}});
  // Being global, the option may also stand after a subcommand such as `list`.
  cmd.arg(option("log_level", "log-level", "LOG_LEVEL", "Set the maximum log level")
              .value_parser(parse_log_level)
              .env("TOLVANE_LOG")
              .global());
  // Built without the option helper, which would set a help text; here each possible value carries
  // its own. Append lets `file` and `stdout` both be chosen by repeating the option.
  cmd.arg(Arg::option("log_output")
              .long_name("log-output")
              .value_name("LOG_OUTPUT")
              .action(ArgAction::Append)
              .possible_values({{"file",
                                 "Log to file. Logs are written to file in {USER_HOME}/.tolvane/logs or "
                                 "{TOLVANE_HOME}/logs if the environment variable TOLVANE_HOME is defined",
                                 {},
                                 false},
                                {"stdout", "Log to stdout. Can be formatted to JSON", {}, false}})
              .global());

  cmd.next_help_heading("JSON options");
  cmd.group(Group{"OutputArguments", {"json_output", "json_pretty_output", "skip_overhead"}});
  cmd.arg(flag("json_output", "json", "Print output in a JSON Lines format").global());
  cmd.arg(flag("json_pretty_output", "json-pretty", "Print output as formatted JSON").global());
  cmd.arg(flag("skip_overhead", "skip-overhead",
               "Skip all message overhead when in JSON output mode, outputting only the data part of \"info\" "
               "messages and ignoring the rest")
              .global());
  cmd.group(Group{"json_output_group", {"json_output", "json_pretty_output"}, false});

  cmd.next_help_heading("General options");
  cmd.group(Group{"ChangelogArguments", {"changelog", "changelog_full"}});
  cmd.arg(flag("changelog", "changelog", "Print the latest changelog entry"));
  cmd.arg(flag("changelog_full", "changelog-full", "Print the full changelog"));
  cmd.group(Group{"changelog_group", {"changelog", "changelog_full"}, false});
  // An ordinary flag rather than the version setting of argparse: this function sets no version on
  // cmd, so node in json_args.cpp adds no `version` record and lists this one as `show-version`.
  cmd.arg(flag("show_version", "version", "").short_name('V'));

  Command help("help");
  help.about("Show comprehensive documentation");
  help.arg(flag("text", "text", "Print the documentation to the terminal as markdown-formatted, plain text"));
  help.arg(flag("show_path_only", "path", "Only print the path to the documentation"));
  help.group(Group{"HelpOpts", {"text", "show_path_only"}});
  cmd.subcommand(std::move(help));

  cmd.arg(flag("help_extended", "help-extended", "Show comprehensive documentation")
              .long_help("Show comprehensive documentation\n\nSee the `help` subcommand for more viewing options."));
  cmd.arg(flag("show_license", "license", "Show license information for in-built dependencies"));
  // Hidden from help, and describe_flags leaves it out of the description that it asks for.
  cmd.arg(flag("json_args", "json-args", "Output JSON description of command line arguments").hidden());
  cmd.arg(flag("sbom", "x-sbom", "(Experimental) Output a cyclone-dx software bill of materials"));
  // The `help` declared above takes the place of the one argparse would generate; both would
  // answer to the same name.
  cmd.disable_help_subcommand();

  cmd = augment_builtin_subcommands(std::move(cmd));

  // No heading has been set since "General options", so this option falls under it although
  // subcommands were added in between.
  cmd.arg(flag("detect_proxy", "detect-proxy",
               "Invoke libproxy's 'proxy' utility program to retrieve proxy server info and use it")
              .long_help("Invoke libproxy's 'proxy' utility program to retrieve proxy server info and use it.\n\n"
                         "tolvane will look for the proxy utility in the system PATH; if not present there, it will "
                         "look in $HOME/.tolvane/proxy_utils/"));

  cmd.help_template(TOP_LEVEL_TEMPLATE);
  cmd.allow_external_subcommands();
  return cmd;
}

}  // namespace tolvane::cli
