#pragma once

// Installing a list of command requests from one package index under one
// task (commands/package_list_run.h): the work behind `install` by name
// (install mode) and `self-upgrade` (upgrade mode).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"
#include "platform/platform.h"
#include "registry/backend.h"
#include "semver/semver.h"

namespace tolvane::commands {

struct CommandRequest {
  std::string name;                           // as typed: foo, core
  std::optional<semver::VersionReq> version;  // none: any version without pre-release
};

// What happens to a request whose package is already installed.
enum class InstalledAction {
  Skip,       // print the line, go on with the next request
  Reinstall,  // replace it (print the line first when there is one)
  Stop,       // print the line and end the whole run with success
};

struct InstalledDecision {
  InstalledAction action;
  std::optional<std::string> line;
};

// The decision for an installed package. `latest` is what the index gave
// for the request; `installed` the installed manifest's version.
InstalledDecision decide_installed(bool upgrade_mode, bool force, const std::optional<semver::VersionReq>& requirement,
                                   const std::string& package_name, const semver::Version& installed,
                                   const semver::Version& latest);

// The by-name part of `install`: the requests of the install-set file
// (replacing the command line's) or of the command line; nothing to do is
// success without opening an index; then the index, the running platform,
// the home lock, and `install_packages` in install mode.
base::Status install_requests(const cli::InstallOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run);

// Resolves every request first (nothing changes when one is unknown), then
// handles them in order under the task "install_packages". In install mode
// the core update notice follows.
base::Status install_packages(std::vector<CommandRequest> requests, const std::filesystem::path& home,
                              std::unique_ptr<registry::RegistryBackend> index, const platform::Platform& platform,
                              bool force, bool upgrade_mode, const std::shared_ptr<output::Output>& output,
                              package::StoreRun& run);

}  // namespace tolvane::commands
