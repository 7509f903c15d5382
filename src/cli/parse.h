#pragma once

// From the argument list to `Opt`, or to the text that ends the run instead
// (a help screen or a usage error).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "argparse/matches.h"
#include "argparse/parse.h"
#include "cli/opt.h"

namespace tolvane::cli {

// A conversion failure of matches that do not fit the definition; reported
// like a usage error.
struct ConversionError {
  argparse::ErrorKind kind;
  std::string message;
};

// The run ends here: print `text` (stdout for help, else stderr) and exit
// with `status` (0 for -h/--help, 2 for usage errors).
struct ParseExit {
  argparse::ErrorKind kind = argparse::ErrorKind::DisplayHelp;
  std::string text;
  int status = 2;
  bool to_stderr = true;
};

using ParseOutcome = std::variant<Opt, ParseExit>;

// Parses the argument list (program name first, modifier argument already
// removed) with `build_cli_command` and converts it into `Opt`.
// A first argument that is neither an option nor a built-in name, and
// `--version` alone, take a short way (`parse_launch_line`) to the same
// result.
ParseOutcome parse_command_line(const std::vector<std::string>& args);
// The same, always through the whole definition.
ParseOutcome parse_command_line_in_full(const std::vector<std::string>& args);

// The `Opt` of a run that launches an installed command named by the first
// argument, or of `--version` (`-V`) alone, without building the
// definition: exactly what the parser would give. Nothing when the line
// needs the parser (an option before the name, a built-in name, invalid
// UTF-8, a TOLVANE_LOG value the parser refuses).
std::optional<Opt> parse_launch_line(const std::vector<std::string>& args);

// Prints the text where it belongs and returns the exit status. A failure to
// print is not reported, as with any parser exit.
int print_parse_exit(const ParseExit& exit);

// Conversion of the top-level matches (values are taken out of them).
std::expected<Opt, ConversionError> opt_from_matches(argparse::ArgMatches& matches);
std::expected<BuiltinCommand, ConversionError> builtin_command_from_matches(argparse::ArgMatches& matches);
std::expected<ConfigOpts, ConversionError> config_opts_from_matches(argparse::ArgMatches& matches);
// The secret-access options of `config package-index add`.
SecretAccessOpts secret_access_opts_from_matches(argparse::ArgMatches& matches);

}  // namespace tolvane::cli
