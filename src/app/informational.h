#pragma once

// The informational options: each prints information about the core and ends
// the run. The first one set wins, in this order: --json-args, --version,
// --x-sbom, the `help` subcommand, --help-extended, --license,
// --changelog/--changelog-full.

#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/opt.h"
#include "info/version_info.h"
#include "output/output.h"

namespace tolvane::app {

inline constexpr std::string_view HELP_OPTIONS_UNSUPPORTED =
    "--text and --path currently supported only for installable tolvane commands";

// Carries out the first informational option that is set and returns its
// result (success: status 0; an error: printed by the entry point, status
// 1). Returns nothing when none is set and the run goes on.
std::optional<base::Status> run_informational_options(const cli::Opt& opt, const info::VersionInfo& version,
                                                      const std::shared_ptr<output::Output>& output);

}  // namespace tolvane::app
