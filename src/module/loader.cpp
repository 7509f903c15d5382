#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "module/api.h"

namespace tolvane::module {
namespace {

base::Result<const ModuleApi*> load() {
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    return base::fail(base::Error::context("Failed to locate the tolvane executable", base::Error::io(ec.value())));
  }
  const auto path = exe.parent_path() / MODULE_RELATIVE_DIR / MODULE_FILE_NAME;
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // An executable copied on its own: say where the module belongs.
    return base::fail(base::Error::context(
        "Failed to load the package module " + base::display_path(path.lexically_normal()),
        base::Error("No such file: the package module belongs in lib/tolvane beside the folder of the executable " +
                    base::display_path(exe))));
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::fail(base::Error::context("Failed to load the package module " + path.lexically_normal().string(),
                                           base::Error(why != nullptr ? why : "unknown error")));
  }
  using Entry = const ModuleApi* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, MODULE_ENTRY_SYMBOL));
  if (entry == nullptr) {
    return base::fail("The package module " + path.string() + " has no entry point");
  }
  return entry();
}

}  // namespace

base::Result<const ModuleApi*> package_module() {
  static std::once_flag once;
  static base::Result<const ModuleApi*> result = base::fail("not loaded");
  std::call_once(once, [] { result = load(); });
  return result;
}

}  // namespace tolvane::module
