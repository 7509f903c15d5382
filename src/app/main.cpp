#include "app/main.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include "base/stdout.h"
#include "cli/json_args.h"
#include "cli/parse.h"

namespace tolvane::app {
namespace {

int end_with_parse_exit(const cli::ParseExit& exit) {
  // Like the parser's own exits, a failure to print is not reported.
  if (exit.to_stderr) {
    (void)base::write_all(STDERR_FILENO, exit.text);
  } else {
    (void)base::StdoutWriter::instance().write(exit.text);
  }
  return exit.status;
}

}  // namespace

int run_main(int argc, char** argv) {
  // A write to a closed pipe must be an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  cli::ParseOutcome outcome = cli::parse_command_line(args);
  if (const auto* exit = std::get_if<cli::ParseExit>(&outcome)) return end_with_parse_exit(*exit);
  const cli::Opt& opt = std::get<cli::Opt>(outcome);

  if (opt.common.json_args) {
    cli::print_json_args();
    return 0;
  }
  const std::string message = "Error: this command is not available in this build yet\n";
  (void)base::write_all(STDERR_FILENO, message);
  return 1;
}

}  // namespace tolvane::app
