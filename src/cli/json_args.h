#pragma once

// The JSON description of the command line (`--json-args`), read off the
// declared definition (not the copy prepared for parsing).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "argparse/command.h"

namespace tolvane::cli {

// Kinds of value, written by name.
enum class ValueHint {
  BuildInfo,
  Description,
  Email,
  EraseOptions,
  File,
  Name,
  KrsRepository,
  KrsVersion,
  PackageIndex,
  PackageRepository,
  Path,
  Platform,
  SerialPort,
  SerialNumber,
  SerialNumbers,
  ToolchainIndex,
  Url,
  Version,
  Unknown,
};

std::string_view value_hint_name(ValueHint hint);
// The hint named exactly `value_name`; "SERIALPORT" also gives SerialPort;
// anything else Unknown.
ValueHint value_hint_from_name(std::string_view value_name);

// One positional argument of the description: {"name", "values"}.
using ArgumentDescription = nlohmann::ordered_json;

// The "modifier" argument: optional, possible values "+" + each name.
ArgumentDescription modifier_argument(const std::vector<std::string>& modifier_names);

nlohmann::ordered_json derive_value_descriptions(const argparse::Arg& arg);
nlohmann::ordered_json describe_flags(const std::vector<argparse::Arg>& args, bool add_version, bool add_help);
std::optional<ArgumentDescription> describe_positional_argument(const argparse::Arg& arg);
nlohmann::ordered_json describe_subcommand(const argparse::Command& cmd);

// The whole description as pretty JSON (two-blank indentation, no final
// line end). Each extra argument is put at the front of the top-level
// arguments, one after the other.
std::string cli_description_json(const argparse::Command& definition,
                                 const std::vector<ArgumentDescription>& extra_arguments);

// The modifier names of the core configuration in byte order; none when the
// configuration is missing or cannot be read.
std::vector<std::string> configured_modifier_names();

// The `--json-args` step: the description of a fresh definition with the
// modifier argument, and a line end, on standard output. A write failure is
// an internal error.
void print_json_args();

}  // namespace tolvane::cli
