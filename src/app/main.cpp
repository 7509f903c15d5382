#include "app/main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dispatch.h"
#include "app/error_report.h"
#include "app/informational.h"
#include "argparse/parse.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/internal.h"
#include "base/signals.h"
#include "base/interrupt.h"
#include "base/stdout.h"
#include "cli/definition.h"
#include "cli/parse.h"
#include "config/modifier.h"
#include "config/url.h"
#include "info/version_info.h"
#include "logging/logger.h"
#include "app/package_module.h"
#include "output/output.h"
#include "proxy/proxy.h"

namespace tolvane::app {
namespace {

// A line on standard error, where the run tells what it waits for before
// its output is set up.
void print_on_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)base::write_all(STDERR_FILENO, line);
}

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

// How the run logs, from its command line: at level info unless one is
// given; to the log file alone unless outputs are named.
logging::LoggerSettings logger_settings(const cli::LoggerArguments& args) {
  logging::LoggerSettings settings;
  if (args.log_level) {
    switch (*args.log_level) {
      case cli::LogLevel::Off: settings.max_level = logging::LevelFilter::Off; break;
      case cli::LogLevel::Error: settings.max_level = logging::LevelFilter::Error; break;
      case cli::LogLevel::Warn: settings.max_level = logging::LevelFilter::Warn; break;
      case cli::LogLevel::Info: settings.max_level = logging::LevelFilter::Info; break;
      case cli::LogLevel::Debug: settings.max_level = logging::LevelFilter::Debug; break;
      case cli::LogLevel::Trace: settings.max_level = logging::LevelFilter::Trace; break;
    }
  }
  settings.to_file = args.log_output.empty();
  for (const cli::LogOutput o : args.log_output) {
    (o == cli::LogOutput::File ? settings.to_file : settings.to_output) = true;
  }
  return settings;
}

// Steps after logging is set up; everything returned here is the run's result.
base::Status run_with_logging(const cli::Opt& opt, const std::optional<config::ModifierConfig>& modifier,
                              const info::VersionInfo& version, const std::shared_ptr<output::Output>& output) {
  if (auto informational = run_informational_options(opt, version, output)) return *informational;

  if (opt.detect_proxy) {
    if (auto st = apply_detect_proxy(); !st) return st;
  }
  if (const auto* legacy = modifier ? std::get_if<config::CargoPackageIndex>(&*modifier) : nullptr) {
    if (legacy->git_fetch_with_cli) config::set_git_fetch_with_cli_env();
  }
  if (!opt.command) return print_top_level_help();
  return dispatch(*opt.command, opt.common, modifier, output);
}

// International domain names in configured URLs need Unicode tables, which
// only the package module reaches (through ICU, opened on first use): an
// ASCII host never gets here, so a run that only launches a command never
// loads either.
std::expected<std::string, std::string> domain_to_ascii_through_module(std::string_view domain) {
  auto module = app::package_module();
  if (!module) return std::unexpected("international domain names need the package module: " + module.error().message());
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t length = (*module)->domain_to_ascii(domain.data(), domain.size(), out.data(), out.size());
    if (length == -2) return std::unexpected("international domain names need ICU, which could not be loaded");
    if (length < 0) return std::unexpected("invalid international domain name");
    if (static_cast<std::size_t>(length) <= out.size()) {
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
    out.resize(static_cast<std::size_t>(length));
  }
  return std::unexpected("invalid international domain name");
}

// A standard descriptor that the parent closed would be taken by the next
// file the run opens (the log file, a configuration file), and output meant
// for the terminal would land in that file. /dev/null opened read-only holds
// the place, so a write to it still fails like one to a closed stream.
void occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Lower descriptors are open, so the lowest free one is `fd`.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      base::internal_error("failed to reserve a closed standard descriptor");
    }
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  occupy_closed_standard_descriptors();
  // A write to a closed pipe must be an ordinary write error.
  {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    base::set_signal_action(SIGPIPE, ignore);
  }
  // An inherited "ignore" would make the kernel reap our children itself, and
  // waiting for a launched command would fail although it ran.
  std::signal(SIGCHLD, SIG_DFL);
  config::set_domain_to_ascii(&domain_to_ascii_through_module);

  std::vector<std::string> args(argv, argv + argc);

  // The modifier is resolved before anything is parsed, so even `+x --help`
  // fails for an unknown modifier; nothing is logged yet.
  auto modifier = config::resolve_modifier(args, print_on_stderr);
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
        logger_settings(opt.common.log_args),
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
  // A command stopped by a termination request has cleaned up; the run
  // ends by that signal, as its sender expects.
  base::reraise_interrupt();
  return report(result);
}

}  // namespace tolvane::app
