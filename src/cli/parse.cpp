/*
 * Turns an argument list into an `Opt`, or into the text and status that end the run. A line that
 * starts with the name of a command that is not built in, or asks for the version alone, is
 * converted straight from its strings; other lines go through the parser, whose matches are then
 * emptied piece by piece into the option records. Taking a value removes it from the matches, so
 * the order in which subcommands are taken matters. A value of an unexpected type ends in an
 * internal error, while an absent required one travels back as a `ConversionError` and is shown
 * like a usage error.
 */
#include "cli/parse.h"

#include <fmt/format.h>

#include <unistd.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/internal.h"
#include "base/redact.h"
#include "output/visible_text.h"
#include "base/stdout.h"
#include "base/utf8.h"
#include "cli/definition.h"

namespace tolvane::cli {
namespace {

using argparse::ArgMatches;
using argparse::ErrorKind;

// A value that the definition stores with another type than the reader
// expects can only be a programming error.
[[noreturn]] void mismatch(std::string_view id, const std::string& why) {
  base::internal_error(fmt::format("Mismatch between definition and access of `{}`. {}", id, why));
}

// Two layers are unwrapped here: the outer result says whether the stored type is `T`, the inner
// optional whether there was a value. `mismatch` does not return, so a caller that gets nothing
// knows the value was absent, not mistyped.
template <typename T>
std::optional<T> take_one(ArgMatches& m, std::string_view id) {
  auto r = m.remove_one<T>(id);
  if (!r) mismatch(id, r.error().message);
  return std::move(*r);
}

template <typename T>
std::vector<T> take_many(ArgMatches& m, std::string_view id) {
  auto r = m.remove_many<T>(id);
  if (!r) mismatch(id, r.error().message);
  return std::move(*r);
}

// Names the argument by its id, not by the option as typed: for "force" the message ends in "was
// not provided: force".
std::unexpected<ConversionError> missing_argument(std::string_view id) {
  return std::unexpected(ConversionError{ErrorKind::MissingRequiredArgument,
                                         fmt::format("the following required argument was not provided: {}", id)});
}

// A flag needs a stored value even when it was not typed: an absent one is an error here, not
// false.
std::expected<bool, ConversionError> take_flag(ArgMatches& m, std::string_view id) {
  auto v = take_one<bool>(m, id);
  if (!v) return missing_argument(id);
  return *v;
}

template <typename T>
std::expected<T, ConversionError> take_required(ArgMatches& m, std::string_view id) {
  auto v = take_one<T>(m, id);
  if (!v) return missing_argument(id);
  return std::move(*v);
}

// Read as text and turned into a path afterwards, unlike `tarballs` and `from_tarball`, which are
// read as paths. The type asked for has to agree with the stored one, or `take_one` ends in
// `mismatch`.
std::optional<std::filesystem::path> take_text_path(ArgMatches& m, std::string_view id) {
  auto v = take_one<std::string>(m, id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

RegistryArgs take_registry_args(ArgMatches& m) { return RegistryArgs{take_one<std::string>(m, "package_index_name")}; }

std::unexpected<ConversionError> missing_subcommand() {
  return std::unexpected(
      ConversionError{ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"});
}

std::unexpected<ConversionError> unknown_subcommand(const std::string& name) {
  return std::unexpected(
      ConversionError{ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)});
}

// Declares `var` and `var_result` in the current scope and returns from the enclosing function on
// failure. It expands to several statements, so it cannot be the body of an `if` without braces,
// and one name can be used just once per scope; the repeated `name` below therefore sits in
// separate blocks.
#define TRY_ASSIGN(var, expr)                                   \
  auto var##_result = (expr);                                   \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

std::expected<BuiltinCommand, ConversionError> builtin_from(const std::string& name, ArgMatches& m) {
  // Settled before any name is compared, since an external command has no declared ids to read.
  // Its own name goes in first, where `External::name()` looks for it: `foo a b` becomes {"foo",
  // "a", "b"}.
  if (m.is_external()) {
    External e;
    e.args.push_back(name);
    for (const std::string& a : m.external_args()) e.args.push_back(a);
    return e;
  }
  if (name == "install") {
    InstallOpts o;
    o.subcommands = take_many<NameVersion>(m, "subcommands");
    o.from_offline_source = take_text_path(m, "from_offline_source");
    o.tarballs = take_many<std::filesystem::path>(m, "tarballs");
    o.registry_args = take_registry_args(m);
    TRY_ASSIGN(force, take_flag(m, "force"));
    o.force = force;
    // This id is written with a hyphen, unlike the others here with underscores; it is a lookup
    // key, so it has to change together with the definition.
    o.install_set = take_one<std::filesystem::path>(m, "install-set");
    return o;
  }
  if (name == "upgrade") {
    UpgradeOpts o;
    o.subcommands = take_many<std::string>(m, "subcommands");
    o.from_offline_source = take_text_path(m, "from_offline_source");
    o.registry_args = take_registry_args(m);
    return o;
  }
  if (name == "uninstall") {
    UninstallOpts o;
    o.subcommands = take_many<std::string>(m, "subcommands");
    return o;
  }
  if (name == "prepare-offline") {
    PrepareOfflineSourceOpts o;
    TRY_ASSIGN(path, take_required<std::string>(m, "path"));
    o.path = path;
    o.registry_args = take_registry_args(m);
    return o;
  }
  if (name == "search") {
    SearchOpts o;
    o.search_substr = take_one<std::string>(m, "search_substr");
    o.registry_args = take_registry_args(m);
    return o;
  }
  if (name == "list") {
    ListOpts o;
    o.registry_args = take_registry_args(m);
    TRY_ASSIGN(outdated, take_flag(m, "list_upgradeable_only"));
    o.list_upgradeable_only = outdated;
    o.search_substr = take_one<std::string>(m, "search_substr");
    return o;
  }
  if (name == "self-upgrade") {
    SelfUpgradeOpts o;
    o.from_offline_source = take_text_path(m, "from_offline_source");
    o.registry_args = take_registry_args(m);
    o.to_version = take_one<semver::Version>(m, "to_version");
    o.from_tarball = take_one<std::filesystem::path>(m, "from_tarball");
    TRY_ASSIGN(force, take_flag(m, "force"));
    o.force = force;
    return o;
  }
  if (name == "config") {
    TRY_ASSIGN(config, config_opts_from_matches(m));
    return config;
  }
  // `help` has no branch above and would end here too; `opt_from_matches` takes it out beforehand.
  return std::unexpected(ConversionError{ErrorKind::InvalidSubcommand,
                                         fmt::format("the subcommand '{}' wasn't recognized", name)});
}

}  // namespace

// Cannot fail: with no source given, both names stay absent and the command stays empty, and that
// is a valid result.
SecretAccessOpts secret_access_opts_from_matches(ArgMatches& m) {
  SecretAccessOpts o;
  o.keychain_entry_name = take_one<std::string>(m, "keychain_entry_name");
  o.environment_variable_name = take_one<std::string>(m, "environment_variable_name");
  o.secret_command = take_many<std::string>(m, "secret_command");
  return o;
}

// Takes off two levels, the group and then the action: `config modifier add` gives "modifier" and
// then "add". Both names are checked before the branches, so whatever is left after "add" and
// "remove" in either group can only be "list".
std::expected<ConfigOpts, ConversionError> config_opts_from_matches(ArgMatches& m) {
  auto group = m.remove_subcommand();
  if (!group) return missing_subcommand();
  if (group->first != "modifier" && group->first != "package-index") return unknown_subcommand(group->first);
  auto sub = group->second.remove_subcommand();
  if (!sub) return missing_subcommand();
  // Both references point into `sub`, which has to stay alive until the last value is taken.
  const std::string& action = sub->first;
  ArgMatches& am = sub->second;
  if (action != "add" && action != "remove" && action != "list") return unknown_subcommand(action);

  if (group->first == "modifier") {
    if (action == "add") {
      TRY_ASSIGN(name, take_required<std::string>(am, "name"));
      TRY_ASSIGN(index, take_required<std::string>(am, "package_index_name"));
      return ConfigOpts{Modifier{ModifierAdd{name, index}}};
    }
    if (action == "remove") {
      TRY_ASSIGN(name, take_required<std::string>(am, "name"));
      return ConfigOpts{Modifier{ModifierRemove{name}}};
    }
    return ConfigOpts{Modifier{ModifierList{}}};
  }
  if (action == "add") {
    PackageIndexAdd add;
    TRY_ASSIGN(name, take_required<std::string>(am, "name"));
    TRY_ASSIGN(url, take_required<config::Url>(am, "url"));
    add.name = name;
    add.url = url;
    add.modifier = take_one<std::string>(am, "modifier");
    add.secret_access = secret_access_opts_from_matches(am);
    return ConfigOpts{PackageIndex{std::move(add)}};
  }
  if (action == "remove") {
    TRY_ASSIGN(name, take_required<std::string>(am, "name"));
    return ConfigOpts{PackageIndex{PackageIndexRemove{name}}};
  }
  return ConfigOpts{PackageIndex{PackageIndexList{}}};
}

// Here a subcommand is required. `opt_from_matches` calls this only after seeing a name, so the
// missing case concerns direct callers.
std::expected<BuiltinCommand, ConversionError> builtin_command_from_matches(ArgMatches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return missing_subcommand();
  return builtin_from(sub->first, sub->second);
}

std::expected<Opt, ConversionError> opt_from_matches(ArgMatches& m) {
  Opt opt;
  CommonArguments& c = opt.common;
  c.log_args.log_level = take_one<LogLevel>(m, "log_level");
  for (const std::string& v : take_many<std::string>(m, "log_output")) {
    // A two-way choice: text other than "stdout" counts as the file.
    c.log_args.log_output.push_back(v == "stdout" ? LogOutput::Stdout : LogOutput::File);
  }
  TRY_ASSIGN(json, take_flag(m, "json_output"));
  TRY_ASSIGN(json_pretty, take_flag(m, "json_pretty_output"));
  TRY_ASSIGN(skip, take_flag(m, "skip_overhead"));
  c.output_args = OutputArguments{json, json_pretty, skip};
  TRY_ASSIGN(changelog, take_flag(m, "changelog"));
  TRY_ASSIGN(changelog_full, take_flag(m, "changelog_full"));
  c.changelog_args = ChangelogArguments{changelog, changelog_full};
  TRY_ASSIGN(version, take_flag(m, "show_version"));
  c.show_version = version;
  // `help` has to be taken out before the general subcommand step below, which would refuse it as
  // unknown. It then lives in `help_command`, and `opt.command` stays empty. An external command
  // that happens to be called `help` is left in place and treated like other external ones.
  if (m.subcommand_name() == "help" && !m.subcommand_matches()->is_external()) {
    auto help = m.remove_subcommand();
    TRY_ASSIGN(text, take_flag(help->second, "text"));
    TRY_ASSIGN(path, take_flag(help->second, "show_path_only"));
    c.help_command = HelpCommand{HelpOpts{text, path}};
  }
  TRY_ASSIGN(help_extended, take_flag(m, "help_extended"));
  TRY_ASSIGN(license, take_flag(m, "show_license"));
  TRY_ASSIGN(json_args, take_flag(m, "json_args"));
  TRY_ASSIGN(sbom, take_flag(m, "sbom"));
  c.help_extended = help_extended;
  c.show_license = license;
  c.json_args = json_args;
  c.sbom = sbom;
  // A run without a subcommand is valid, so the name is tested first; the conversion itself would
  // report its absence as an error.
  if (m.subcommand_name()) {
    TRY_ASSIGN(command, builtin_command_from_matches(m));
    opt.command = std::move(command);
  }
  TRY_ASSIGN(detect_proxy, take_flag(m, "detect_proxy"));
  opt.detect_proxy = detect_proxy;
  return opt;
}

int print_parse_exit(const ParseExit& exit) {
  // Only error text passes through the two filters, and it keeps its line breaks so that a message
  // of several lines stays readable. Help text is written unchanged.
  if (exit.to_stderr) {
    // A usage error quotes the argument as typed: an address there may
    // carry a password, and any value may carry what drives a terminal.
    (void)base::write_all(STDERR_FILENO,
                          output::visible_text(base::hide_url_credentials(exit.text), output::LineBreaks::Keep));
  } else {
    (void)base::StdoutWriter::instance().write(exit.text);
  }
  return exit.status;
}

std::optional<Opt> parse_launch_line(const std::vector<std::string>& args) {
  // With the program name alone there is no `args[1]` to judge.
  if (args.size() < 2) return std::nullopt;
  const std::string& first = args[1];
  // `--version` alone is the other run whose start-up is most of its time.
  const bool version_alone = args.size() == 2 && (first == "--version" || first == "-V");
  // An option before the name, or a built-in name, needs the parser's rules.
  if (!version_alone && (first.empty() || first[0] == '-' || names_builtin_subcommand(first))) return std::nullopt;
  // The parser refuses such words with its own usage error.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!base::is_valid_utf8(args[i])) return std::nullopt;
  }
  Opt opt;
  // The parser is skipped on this way, so the variable has to be read here, or the level it sets
  // would be lost. When it is unset, `log_level` stays absent.
  if (auto level = base::env_raw("TOLVANE_LOG")) {
    // A value the parser would refuse gets its error from the parser.
    if (!base::is_valid_utf8(*level)) return std::nullopt;
    auto parsed = parse_log_level(*level);
    if (!parsed) return std::nullopt;
    // The cast names the exact type held by the parsed value; should `parse_log_level` ever store
    // another one, this throws.
    opt.common.log_args.log_level = std::any_cast<LogLevel>(*parsed);
  }
  if (version_alone) {
    opt.common.show_version = true;
  } else {
    // Leaves out the program name: {"prog", "foo", "-x"} gives {"foo", "-x"}. Options after the
    // name belong to the launched command and are not looked at.
    opt.command = External{std::vector<std::string>(args.begin() + 1, args.end())};
  }
  // The remaining fields keep their defaults, false or absent, which stand for options that were
  // not typed.
  return opt;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  // Launching an installed command is the common run, and building the
  // whole definition would be most of its start-up.
  if (auto opt = parse_launch_line(args)) return std::move(*opt);
  return parse_command_line_in_full(args);
}

ParseOutcome parse_command_line_in_full(const std::vector<std::string>& args) {
  // A failure at this stage brings its own exit status and stream, so a help screen can leave with
  // 0 on standard output.
  auto matches = argparse::parse(build_cli_command(), args);
  if (!matches) {
    const argparse::ParseError& e = matches.error();
    return ParseExit{e.kind, e.text, e.exit_code(), e.use_stderr()};
  }
  auto opt = opt_from_matches(*matches);
  if (!opt) {
    // A `ConversionError` has only a kind and a message, so the definition is built again to
    // format it as a usage error, with status 2 and standard error fixed here.
    const auto e = argparse::format_error(build_cli_command(), opt.error().kind, opt.error().message);
    return ParseExit{e.kind, e.text, 2, true};
  }
  return std::move(*opt);
}

}  // namespace tolvane::cli
