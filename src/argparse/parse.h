#pragma once

// Parsing a command line with a `Command`, and the texts that end a run
// instead of a parse: help screens and usage errors.

#include <expected>
#include <string>
#include <vector>

#include "argparse/command.h"
#include "argparse/matches.h"

namespace tolvane::argparse {

enum class ErrorKind {
  DisplayHelp,                               // -h / --help: stdout, status 0
  DisplayHelpOnMissingArgumentOrSubcommand,  // help instead of an error: status 2
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  ValueValidation,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  TooManyValues,
  InvalidUtf8,
};

// A parse that ends the run: its complete text and where it goes.
struct ParseError {
  ErrorKind kind;
  std::string text;

  // 0 for a requested help screen, 2 for every usage error.
  int exit_code() const { return kind == ErrorKind::DisplayHelp ? 0 : 2; }
  bool use_stderr() const { return kind != ErrorKind::DisplayHelp; }
};

// Parses `args` (program name first) with the definition.
std::expected<ArgMatches, ParseError> parse(const Command& definition, const std::vector<std::string>& args);

// A usage error with a message of its own ("error: " + message, the
// command's usage and the hint to --help), formatted against `definition`.
ParseError format_error(const Command& definition, ErrorKind kind, const std::string& message);

// The help screen of a prepared command: `-h` (short) or `--help` (long),
// wrapped to the width of the terminal on standard output (80 columns when
// it is not one).
std::string render_help(const Command& prepared, bool use_long);
// The same, wrapped to `line_width` columns.
std::string render_help(const Command& prepared, bool use_long, std::size_t line_width);

// "tolvane install [OPTIONS] [COMMANDS]..." (no "Usage: ").
std::string render_usage(const Command& prepared);

}  // namespace tolvane::argparse
