/*
 * Runs an installed command with its own output and logging and turns the outcome into an exit
 * status: 0 when the launcher returns success, 1 when logging setup or the launch fails. A launch
 * error is printed after the log guard is released.
 */
#include "app/installed_command.h"

#include <unistd.h>

#include <string>

#include "base/error.h"
#include "base/stdout.h"
#include "info/version_info.h"
#include "launcher/launch.h"
#include "logging/logger.h"
#include "output/output.h"

namespace tolvane::app {
namespace {

// "Error: <message>", then the causes below "Caused by:", numbered when
// there are two or more.
void print_error(const base::Error& error) {
  std::string text = "Error: " + error.message();
  const auto causes = error.cause_messages();
  if (!causes.empty()) text += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // With two causes the first starts with a five-wide "0" and ": ", seven characters in all, so
    // seven blanks keep its further lines under its text; a single cause uses four for both.
    const bool numbered = causes.size() > 1;
    text += "\n";
    text += numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
    const std::string indent = numbered ? std::string(7, ' ') : std::string(4, ' ');
    for (char c : causes[i]) {
      text += c;
      if (c == '\n') text += indent;
    }
  }
  text += "\n";
  (void)base::write_all(STDERR_FILENO, text);
}

}  // namespace

int run_installed_command(const cli::Opt& opt, const cli::External& command) {
  const auto& flags = opt.common.output_args;
  auto output = output::Output::create({flags.json_output, flags.json_pretty_output, flags.skip_overhead});
  const info::VersionInfo version = info::VersionInfo::from_build();
  auto guard = logging::setup_logger(opt.common.log_args,
                                     {version.name, version.version, version.host, version.classification}, output);
  if (!guard) {
    print_error(guard.error());
    return 1;
  }
  auto launched = launcher::launch_subcommand(command.args, opt.common, launcher::ignore_missing_from_env());
  // Setup can succeed without a guard, so the inner value is tested too.
  if (*guard) (*guard)->release();
  if (!launched) {
    print_error(launched.error());
    return 1;
  }
  return 0;
}

}  // namespace tolvane::app
