#pragma once

// tolvane's command-line definition: the top-level command with its global
// and informational options, the built-in commands and `config`.

#include <any>
#include <expected>
#include <string>
#include <string_view>

#include "argparse/command.h"
#include "cli/opt.h"
#include "semver/semver.h"

namespace tolvane::cli {

// The complete top-level definition. Reads TOLVANE_LOG as the fallback of
// `--log-level`.
argparse::Command build_cli_command();

// Whether `word` names a subcommand of the top-level command (a built-in
// command, one of their aliases, or `help`), without building it.
bool names_builtin_subcommand(std::string_view word);

// Adds install, upgrade, uninstall, prepare-offline, search, list,
// self-upgrade and config, in this order.
argparse::Command augment_builtin_subcommands(argparse::Command cmd);
// Appends `--package-index-name`.
argparse::Command registry_args_augment(argparse::Command cmd);
// Adds `config modifier` and `config package-index` with their subcommands.
argparse::Command augment_config_subcommands(argparse::Command cmd);

// The value parser of `--log-level` (any letter case); holds a `LogLevel`.
std::expected<std::any, argparse::ValueError> parse_log_level(const std::string& value);

// One `name[=version]` item of `install`: the name and, with a version, the
// requirement "=" + version. Pieces after a second "=" are ignored.
base::Result<NameVersion> parse_name_version(const std::string& value);

// The `url` of `config package-index add`: an absolute URL without blanks or
// control characters.
base::Result<config::Url> parse_url(const std::string& value);

}  // namespace tolvane::cli
