#include "commands/self_upgrade.h"

#include "commands/install.h"
#include "commands/install_packages.h"
#include "commands/package_list_run.h"
#include "module/part.h"
#include "package/package_name.h"
#include "platform/platform.h"

namespace tolvane::commands {
namespace {

// Opens every module library of the running build before the core's files
// change: the store removes them as stale files of the old build, and the
// rest of this run may still need one.
// TOLVANE_MODULE_PARTS: the parts' names, given by the build (src/CMakeLists.txt).
base::Status load_every_part() {
  for (const char* part : {TOLVANE_MODULE_PARTS}) {
    if (auto loaded = module::module_part(part); !loaded) return base::fail(loaded.error());
  }
  return {};
}

base::Status self_upgrade_steps(const cli::SelfUpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                                const std::shared_ptr<output::Output>& output, const std::filesystem::path& home,
                                package::StoreRun& run) {

  if (opts.from_tarball) return install_tarballs({*opts.from_tarball}, /*allow_core=*/true, output, run);

  CommandRequest request{std::string(package::CORE_COMMAND), std::nullopt};
  if (opts.to_version) {
    // Exactly the given release or pre-release; build metadata plays no part.
    semver::Comparator exact;
    exact.op = semver::Op::Exact;
    exact.major = opts.to_version->major;
    exact.minor = opts.to_version->minor;
    exact.patch = opts.to_version->patch;
    exact.pre = opts.to_version->pre;
    request.version = semver::VersionReq({exact});
  }

  auto index = open_package_index(opts.from_offline_source, opts.registry_args, modifier);
  if (!index) return base::fail(index.error());
  const platform::Platform platform = platform::current_platform();
  std::vector<CommandRequest> requests;
  requests.push_back(std::move(request));
  return install_packages(std::move(requests), home, std::move(*index), platform, opts.force, /*upgrade_mode=*/true,
                          output, run);
}

}  // namespace

base::Status self_upgrade(const cli::SelfUpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                          const std::shared_ptr<output::Output>& output, package::StoreRun& run) {
  auto home = home_to_change();
  if (!home) return base::fail(home.error());
  if (auto loaded = load_every_part(); !loaded) return loaded;
  return self_upgrade_steps(opts, modifier, output, *home, run);
}

}  // namespace tolvane::commands
