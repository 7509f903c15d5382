#pragma once

// Installing a list of command requests from one package index under one
// task: the work behind `install` by name (install mode) and `self-upgrade`
// (upgrade mode).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "platform/platform.h"
#include "registry/backend.h"
#include "semver/semver.h"

namespace tolvane::commands {

struct CommandRequest {
  std::string name;                           // as typed: foo, core
  std::optional<semver::VersionReq> version;  // none: any version without pre-release
};

// The package index of a command: the offline source at `from_offline`
// (its error under "Failed to prepare registry from offline source"), else
// the one `select_package_index` chooses (its error unchanged).
base::Result<std::unique_ptr<registry::RegistryBackend>> open_package_index(
    const std::optional<std::filesystem::path>& from_offline, cli::RegistryArgs registry_args,
    const std::optional<config::ModifierConfig>& modifier);

// What happens to a request whose package is already installed.
enum class InstalledAction {
  Skip,       // print the line, go on with the next request
  Reinstall,  // replace it (print the line first when there is one)
  Stop,       // print the line and end the whole run with success
};

// The tarballs the next few packages of a list will download, asked for
// ahead of their turn (RegistryBackend::expect_downloads) so that their
// requests wait together instead of one after another.
class DownloadWindow {
 public:
  static constexpr std::size_t AHEAD = registry::MAX_REQUESTS_IN_FLIGHT;

  // `resolved`: the index's answer for every package of the list;
  // `would_download(j)`: whether package j, resolved, will be downloaded
  // as things stand. It is asked once per package, and only for the first
  // package of a name (an earlier one's install changes what a later one
  // does: that one is left to its own turn).
  DownloadWindow(const registry::RegistryBackend& index,
                 const std::vector<registry::RegistryResult<registry::ResolvedPackage>>& resolved,
                 std::function<bool(std::size_t)> would_download);

  // Called before package `i` is looked at: the window moves on to it.
  void expect_from(std::size_t i);

 private:
  const registry::RegistryBackend& index_;
  const std::vector<registry::RegistryResult<registry::ResolvedPackage>>& resolved_;
  std::function<bool(std::size_t)> would_download_;
  std::vector<bool> wanted_;
  std::set<std::string> seen_;
  std::size_t guessed_until_ = 0;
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
                              const std::shared_ptr<output::Output>& output);

// For a run that fetches packages: freed heap memory stays with the process
// instead of going back to the kernel at each free. Every package makes and
// drops buffers of a few hundred kilobytes (download read-ahead, hashers);
// given back and taken again each time, the heap's top is trimmed per
// package, and every trim of a process with several threads flushes the
// TLB of each processor they ran on, which cost a fifth of an upgrade's
// CPU time. What is kept is bounded (`KEPT_HEAP_BYTES`) and goes at exit.
void keep_freed_heap();
inline constexpr int KEPT_HEAP_BYTES = 64 << 20;

// Resolves every request first (nothing changes when one is unknown), then
// handles them in order under the task "install_packages". In install mode
// and text mode the core update notice follows.
base::Status install_packages(std::vector<CommandRequest> requests, const std::filesystem::path& home,
                              std::unique_ptr<registry::RegistryBackend> index, const platform::Platform& platform,
                              bool force, bool upgrade_mode, const std::shared_ptr<output::Output>& output);

}  // namespace tolvane::commands
