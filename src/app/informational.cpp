/*
 * A chain of early returns, so the order of the tests is the precedence: with --version and
 * --license both set, the version alone is printed. The outer optional says whether the run ends
 * here, the inner status whether it succeeded; a caller has to look at both.
 */
#include "app/informational.h"

#include "cli/json_args.h"
#include "info/build_info.h"
#include "info/changelog.h"
#include "info/licenses.h"

namespace tolvane::app {

std::optional<base::Status> run_informational_options(const cli::Opt& opt, const info::VersionInfo& version,
                                                      const std::shared_ptr<output::Output>& output) {
  const cli::CommonArguments& common = opt.common;
  if (common.json_args) {
    cli::print_json_args();
    return base::Status{};
  }
  if (common.show_version) {
    info::print_version(*output, version);
    return base::Status{};
  }
  if (common.sbom) return info::print_sbom(*output);
  if (common.help_command) {
    const cli::HelpOpts& help = common.help_command->help;
    // Refused before the guide is printed.
    if (help.text || help.show_path_only) return base::fail(std::string(HELP_OPTIONS_UNSUPPORTED));
    info::print_quick_guide();
    return base::Status{};
  }
  if (common.help_extended) {
    info::print_quick_guide();
    return base::Status{};
  }
  if (common.show_license) {
    auto state = info::read_licenses(info::BUILD_CLASSIFICATION);
    if (!state) return base::fail(state.error());
    info::print_license_info(*output, *state);
    return base::Status{};
  }
  if (common.changelog_args.changelog || common.changelog_args.changelog_full) {
    // With both flags set the full changelog wins, since only that flag is passed on.
    info::print_changelog(common.changelog_args.changelog_full, output);
    return base::Status{};
  }
  return std::nullopt;
}

}  // namespace tolvane::app
