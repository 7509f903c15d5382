/*
 * Works out whether the package index offers a newer core and writes a sentence about it. The
 * paths meet in the last print_core_update_notice, which compares the given version with
 * core_version(): check_core_update asks the index itself, while a caller that batches its queries
 * sends core_update_query() and passes the answer in.
 */
#include "commands/core_update_notice.h"

#include <fmt/format.h>

#include "base/internal.h"
#include "info/build_info.h"
#include "package/package_name.h"

namespace tolvane::commands {

const semver::Version& core_version() {
  // Parsed once, on the first call; later calls return the same object, so the reference stays
  // valid.
  static const semver::Version version = [] {
    auto parsed = semver::Version::parse(info::BUILD_VALUES.version);
    if (!parsed) base::internal_error("The version of this build is not a semantic version");
    return *parsed;
  }();
  return version;
}

std::optional<std::string> core_update_notice(const semver::Version& latest, const semver::Version& running,
                                              bool core_suffix) {
  // With 1.4.0 running, 1.4.0 or 1.3.9 gives nothing and 1.4.1 gives the notice.
  if (!(latest > running)) return std::nullopt;
  return fmt::format("\nA new version of tolvane{} is available. Please run: tolvane self-upgrade",
                     core_suffix ? " (core)" : "");
}

registry::PackageQuery core_update_query() {
  return {std::string(package::CORE_PACKAGE), semver::VersionReq(), true};
}

void print_core_update_notice(const registry::RegistryResult<registry::ResolvedPackage>& core,
                              const output::Output& output) {
  if (core) print_core_update_notice(core->entry.version, false, output);
}

void check_core_update(const registry::RegistryBackend& index, const platform::Platform& platform,
                       const output::Output& output) {
  const registry::PackageQuery query = core_update_query();
  print_core_update_notice(index.find_package_version(query.name, platform, query.requirement), output);
}

void print_core_update_notice(const semver::Version& latest, bool core_suffix, const output::Output& output) {
  if (auto notice = core_update_notice(latest, core_version(), core_suffix)) output::write_text(output, *notice);
}

}  // namespace tolvane::commands
