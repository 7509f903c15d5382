#include "commands/self_upgrade.h"

#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/fs.h"
#include "commands/install.h"
#include "commands/install_packages.h"
#include "home/home.h"
#include "logging/event.h"
#include "module/api.h"
#include "module/parts.h"
#include "package/file_list.h"
#include "package/installed.h"
#include "platform/platform.h"

namespace tolvane::commands {
namespace {

constexpr const char* LOG_TARGET = "tolvane::commands::self_upgrade";

// Whether `name` is the file name of a module library of some build:
// lib<prefix><part>-<16 hexadecimal digits>.so.
bool is_module_library_name(std::string_view name) {
  const std::string_view prefix = module::MODULE_FILE_PREFIX;
  constexpr std::size_t ID = 16;
  if (!name.starts_with(prefix) || !name.ends_with(".so") || name.size() < prefix.size() + ID + 5) return false;
  const std::string_view id = name.substr(name.size() - 3 - ID, ID);
  if (name[name.size() - 3 - ID - 1] != '-') return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The old build's module libraries go as stale files right after the new
// list is committed; a self-upgrade cut short between the two leaves them
// with no list that names them. Each run of self-upgrade removes module
// libraries in the core's library folder that the installed core's list
// does not name.
void remove_unlisted_module_libraries(const std::filesystem::path& home) {
  auto list_path = package::installed_file_list_path("tolvane", platform::current_platform());
  if (!list_path) return;
  auto entries = package::read_file_list_keeping_links(*list_path);
  if (!entries) return;
  auto real_home = base::real_path(home);
  if (!real_home) return;
  const std::filesystem::path dir = *real_home / "lib" / "tolvane";
  std::set<std::string> listed;
  for (const auto& e : *entries) {
    if (e.filepath.parent_path() == dir) listed.insert(e.filepath.filename().string());
  }
  // The core's list always names its own module; without one it is no
  // list of a core with module libraries.
  if (listed.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> unlisted;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (is_module_library_name(name) && !listed.contains(name)) unlisted.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : unlisted) {
    if (::unlink((dir / name).c_str()) != 0) {
      TV_LOG_WARN(LOG_TARGET, "Could not remove {}: {}", base::display_path(dir / name), base::Error::io(errno).message());
    }
  }
}

// Opens every module library of the running build before the core's files
// change: the store removes them as stale files of the old build, and the
// rest of this run may still need one.
base::Status load_every_part() {
  for (module::Part part : module::ALL_PARTS) {
    if (auto loaded = module::module_part(part); !loaded) return base::fail(loaded.error());
  }
  return {};
}

base::Status self_upgrade_steps(const cli::SelfUpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                                const std::shared_ptr<output::Output>& output, const std::filesystem::path& home) {

  if (opts.from_tarball) return install_tarballs({*opts.from_tarball}, /*allow_core=*/true, output);

  CommandRequest request{"core", std::nullopt};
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
                          output);
}

}  // namespace

base::Status self_upgrade(const cli::SelfUpgradeOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                          const std::shared_ptr<output::Output>& output) {
  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  if (auto locked = home::check_home_locked(*home)) return base::fail(locked->to_error());
  if (auto loaded = load_every_part(); !loaded) return loaded;
  auto done = self_upgrade_steps(opts, modifier, output, *home);
  if (done) remove_unlisted_module_libraries(*home);
  return done;
}

}  // namespace tolvane::commands
