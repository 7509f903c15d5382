#include "app/main.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dispatch.h"
#include "app/error_report.h"
#include "argparse/parse.h"
#include "base/env.h"
#include "base/stdout.h"
#include "cli/definition.h"
#include "cli/parse.h"
#include "config/modifier.h"
#include "info/informational.h"
#include "info/version_info.h"
#include "logging/logger.h"
#include "output/output.h"
#include "proxy/proxy.h"

namespace tolvane::app {
namespace {

int report(const base::Status& result) {
  if (result) return 0;
  // A failure to write the report cannot be reported anywhere else.
  (void)base::write_all(STDERR_FILENO, format_error_report(result.error()));
  return 1;
}

base::Status print_top_level_help() {
  const std::string help = argparse::render_help(cli::build_cli_command().prepared(), false);
  return base::StdoutWriter::instance().write(help);
}

// Runs before any command and before any progress thread exists, so the
// environment is changed while the process is still single-threaded apart
// from the log writer (which never reads it).
base::Status apply_detect_proxy() {
  auto detected = proxy::detect_proxy();
  if (!detected) return base::fail(detected.error());
  if (!*detected) return {};
  return proxy::set_proxy_environment(**detected);
}

// Steps after logging is set up; everything returned here is the run's result.
base::Status run_with_logging(const cli::Opt& opt, const std::optional<config::ModifierConfig>& modifier,
                              const info::VersionInfo& version, const std::shared_ptr<output::Output>& output) {
  if (auto informational = info::run_informational_options(opt, version, output)) return *informational;

  if (opt.detect_proxy) {
    if (auto st = apply_detect_proxy(); !st) return st;
  }
  if (const auto* legacy = modifier ? std::get_if<config::CargoPackageIndex>(&*modifier) : nullptr) {
    if (legacy->git_fetch_with_cli) config::set_git_fetch_with_cli_env();
  }
  if (!opt.command) return print_top_level_help();
  return dispatch(*opt.command, opt.common, modifier, output);
}

}  // namespace

int run_main(int argc, char** argv) {
  // A write to a closed pipe must be an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);

  // The modifier is resolved before anything is parsed, so even `+x --help`
  // fails for an unknown modifier; nothing is logged yet.
  auto modifier = config::resolve_modifier(args);
  if (!modifier) return report(base::fail(modifier.error()));

  cli::ParseOutcome outcome = cli::parse_command_line(args);
  if (const auto* exit = std::get_if<cli::ParseExit>(&outcome)) return cli::print_parse_exit(*exit);
  const cli::Opt& opt = std::get<cli::Opt>(outcome);

  const auto& out_args = opt.common.output_args;
  auto output = output::Output::create(
      {.json_output = out_args.json_output, .json_pretty_output = out_args.json_pretty_output,
       .skip_overhead = out_args.skip_overhead});
  const info::VersionInfo version = info::VersionInfo::from_build();

  base::Status result;
  {
    auto guard = logging::setup_logger(
        opt.common.log_args,
        {.name = version.name, .version = version.version, .host = version.host,
         .classification = version.classification},
        output);
    if (!guard) {
      result = base::fail(guard.error());
    } else {
      result = run_with_logging(opt, *modifier, version, output);
      // The log file receives its pending lines before the error is shown.
      if (*guard) guard->value().release();
    }
  }
  return report(result);
}

}  // namespace tolvane::app
