/*
 * Handles the options that print something and finish, testing them in a fixed order and acting on
 * the first one found, so `json_args` beats `show_version` when both are set. A status, ok or
 * failed, means the request was dealt with here. An empty optional tells the caller that none of
 * these options was given.
 */
#include "info/informational.h"

#include "cli/json_args.h"
#include "info/build_info.h"
#include "info/changelog.h"
#include "info/licenses.h"

namespace tolvane::info {

std::optional<base::Status> run_informational_options(const cli::Opt& opt, const VersionInfo& version,
                                                      const std::shared_ptr<output::Output>& output) {
  const cli::CommonArguments& common = opt.common;
  if (common.json_args) {
    cli::print_json_args();
    return base::Status{};
  }
  if (common.show_version) {
    print_version(*output, version);
    return base::Status{};
  }
  if (common.sbom) return print_sbom(*output);
  if (common.help_command) {
    const cli::HelpOpts& help = common.help_command->help;
    if (help.text || help.show_path_only) return base::fail(std::string(HELP_OPTIONS_UNSUPPORTED));
    print_quick_guide();
    return base::Status{};
  }
  if (common.help_extended) {
    print_quick_guide();
    return base::Status{};
  }
  if (common.show_license) {
    auto state = read_licenses(BUILD_CLASSIFICATION);
    if (!state) return base::fail(state.error());
    print_license_info(*output, *state);
    return base::Status{};
  }
  if (common.changelog_args.changelog || common.changelog_args.changelog_full) {
    // With both changelog flags set, the full text wins, since only `changelog_full` is passed on.
    print_changelog(common.changelog_args.changelog_full, output);
    return base::Status{};
  }
  return std::nullopt;
}

}  // namespace tolvane::info
