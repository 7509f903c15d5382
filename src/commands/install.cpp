/*
 * Installs packages from local tarballs and passes requests for packages by name on to
 * install_requests. install_command refuses the core, then runs the tarballs, then the requests,
 * and stops at the first failure. install_tarballs begins the change on the store run before the
 * first package and reports progress; install_one_tarball unpacks, checks the manifest's name and
 * platform, looks up an earlier installation and puts the new package in place. The same StoreRun
 * goes through all these steps.
 */
#include "commands/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/internal.h"
#include "base/utf8.h"
#include "commands/install_packages.h"
#include "output/task.h"
#include "home/home.h"
#include "package/errors.h"
#include "package/commit.h"
#include "package/installed.h"
#include "package/operations.h"
#include "package/package_name.h"
#include "package/tarball.h"
#include "platform/platform.h"
#include "semver/semver.h"

namespace tolvane::commands {

namespace {

constexpr std::string_view UNPARSABLE_VERSION =
    "Package version in manifest could not be parsed as a semver version (should have been guaranteed to be correct "
    "during packaging)";

// Gives the version as the parser writes it back, for the progress lines. Text that does not parse
// ends in internal_error; the dereference below counts on that call not returning.
std::string canonical_version(const std::string& text) {
  auto version = semver::Version::parse(text);
  if (!version) base::internal_error(UNPARSABLE_VERSION);
  return version->to_string();
}

// One tarball, from unpacking to the installed package. The unpacked
// package (and its temporary folder) goes when this returns.
base::Status install_one_tarball(const std::filesystem::path& path, bool allow_core, output::TaskHandle& task,
                                 package::StoreRun& run) {
  task.println(output::verb_line("Unpacking", base::display_path(path)));
  auto unpacked = package::unpack_package_tarball(path);
  if (!unpacked) return base::fail(unpacked.error());
  const package::Manifest& manifest = unpacked->manifest;

  // Tested here because the package name is known only from the unpacked manifest; the check in
  // install_command sees just the requested names.
  if (!allow_core && manifest.name == package::CORE_PACKAGE) {
    return base::fail("Cannot use 'install' on a tarball for the 'core' package. Please use 'self-upgrade "
                      "--from-tarball'.");
  }
  const std::string running = platform::fmt_platform(platform::current_platform());
  // The two are compared as text, so the manifest must spell the platform exactly as fmt_platform
  // does.
  if (manifest.platform != running) {
    return base::fail(fmt::format("The build platform of the package ({}) does not match your platform ({})",
                                  manifest.platform, running));
  }
  auto platform = platform::parse_platform(manifest.platform);
  if (!platform) return base::fail(platform.error());

  auto installed = package::open_installed_package(run, manifest.name, *platform);
  if (installed) {
    std::string old_version;
    if (auto old_manifest = package::read_installed_manifest(run, *installed)) {
      old_version = canonical_version(old_manifest->version);
    }
    // The old installation is replaced file by file once the new one is in
    // place, not removed first: a failing install leaves it whole.
    task.println(output::verb_line("Uninstalling", manifest.name + "-" + old_version));
  } else if (installed.error().variant() != package::installed_package_error::PACKAGE_NOT_INSTALLED) {
    // Only "not installed" lets the install go on; any other lookup failure stops it before the
    // new package is put in place.
    return base::fail(base::Error::context("Failed to look up existing packages", installed.error()));
  }

  task.println(output::verb_line("Installing", manifest.name + "-" + canonical_version(manifest.version)));
  return package::install_unpacked_package(run, *unpacked);
}

}  // namespace

// The share of the list finished before item `index`: for 3 items 0, 33 and 66, as the fraction is
// cut off. Completion is reported separately, by set_task_progress_complete.
std::uint32_t list_percentage(std::size_t index, std::size_t count) {
  const double p = static_cast<double>(index) / static_cast<double>(count) * 100.0;
  // Written as a negation so that NaN, which 0 / 0 gives for an empty list, also yields 0.
  if (!(p > 0.0)) return 0;
  // Converting a double outside the target's range is undefined behaviour, so larger values and
  // infinity stop at the maximum.
  if (p >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(p);
}

base::Status install_tarballs(const std::vector<std::filesystem::path>& paths, bool allow_core,
                              const std::shared_ptr<output::Output>& output, package::StoreRun& run) {
  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  if (auto begun = run.begin_changing(*home); !begun) return begun;
  output::TaskHandle task = output::begin_task(output, "install_tarballs", "Install tarballs");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A termination request that came while a package was put in place
    // starts no other.
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    const auto& path = paths[i];
    output::set_task_progress(task, list_percentage(i, paths.size()), base::utf8_lossy(path.filename().native()));
    if (auto done = install_one_tarball(path, allow_core, task, run); !done) {
      return base::fail(
          base::Error::context(fmt::format("Failed to install from tarball {}", base::display_path(path)), done.error()));
    }
  }
  output::set_task_progress_complete(task);
  task.finish();
  return {};
}

base::Status install_command(const cli::InstallOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                             const std::shared_ptr<output::Output>& output, package::StoreRun& run) {
  // Checked before any work, so a call that mixes `core` with other requests or tarballs installs
  // nothing.
  if (std::any_of(opts.subcommands.begin(), opts.subcommands.end(),
                  [](const cli::NameVersion& request) { return request.first == package::CORE_COMMAND; })) {
    return base::fail("Cannot use 'install' on 'core' package. Please use 'self-upgrade'.");
  }
  if (!opts.tarballs.empty()) {
    if (auto done = install_tarballs(opts.tarballs, false, output, run); !done) return done;
  }
  return install_requests(opts, modifier, output, run);
}

}  // namespace tolvane::commands
