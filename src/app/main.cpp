#include "app/main.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include "app/installed_command.h"
#include "base/stdout.h"
#include "cli/json_args.h"
#include "cli/parse.h"

namespace tolvane::app {

int run_main(int argc, char** argv) {
  // A write to a closed pipe must be an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  cli::ParseOutcome outcome = cli::parse_command_line(args);
  if (const auto* exit = std::get_if<cli::ParseExit>(&outcome)) return cli::print_parse_exit(*exit);
  const cli::Opt& opt = std::get<cli::Opt>(outcome);

  if (opt.common.json_args) {
    cli::print_json_args();
    return 0;
  }
  if (opt.command) {
    if (const auto* external = std::get_if<cli::External>(&*opt.command)) return run_installed_command(opt, *external);
  }
  (void)base::write_all(STDERR_FILENO, "Error: this command is not available in this build yet\n");
  return 1;
}

}  // namespace tolvane::app
