#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "base/descriptor_budget.h"
#include "base/fs.h"
#include "module/part.h"

// This build's identity: the generated identity unit (cmake/BuildIdentity.cmake)
// that every module library exports too.
extern "C" const char tolvane_module_build_id[];

namespace tolvane::module {

namespace {

const char* const BUILD_ID = tolvane_module_build_id;

// What to do when the executable and a module library are not of one build.
const char* const REPAIR_HINT =
    "The executable and its module libraries come from one build of the core: reinstall the core with the "
    "executable of its package, e.g. unpack the core package tarball and run its data/bin/tolvane "
    "self-upgrade --from-tarball <tarball>";

// The file name of one module library of the build `build_id`.
std::string module_file_name(std::string_view part, std::string_view build_id) {
  std::string name = MODULE_FILE_PREFIX;
  name.append(part).append("-").append(build_id).append(".so");
  return name;
}

// The file names of that part's libraries of other builds in `dir`, sorted.
std::vector<std::string> other_builds_of_part(const std::filesystem::path& dir, std::string_view part,
                                              std::string_view build_id) {
  std::vector<std::string> names;
  const std::string prefix = std::string(MODULE_FILE_PREFIX) + std::string(part) + "-";
  const std::string own = module_file_name(part, build_id);
  (void)base::for_each_dir_entry(dir, [&](std::string_view name) {
    if (name.starts_with(prefix) && name.ends_with(".so") && name != own &&
        name.size() == prefix.size() + std::strlen(BUILD_ID) + 3) {
      names.emplace_back(name);
    }
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

base::Error load_failure(const std::filesystem::path& path, std::string_view what, std::string_view hint = {}) {
  std::string text(what);
  if (!hint.empty()) text += ". " + std::string(hint);
  return base::Error::context("Failed to load the package module " + base::display_path(path.lexically_normal()),
                              base::Error(std::move(text)));
}

base::Error foreign_build(const std::filesystem::path& path, std::string_view what) {
  return load_failure(path, what, REPAIR_HINT);
}

// Whether the dynamic loader's text tells of a lack of memory: mapping a
// library (or a library it needs) fails so under a limit of the address
// space (ulimit -v), and no file of the core is to blame then.
bool lacked_memory(std::string_view why) {
  for (std::string_view sign : {"failed to map segment", "cannot map zero-fill pages", "Cannot allocate memory",
                                "cannot allocate", "out of memory"}) {
    if (why.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// What to tell when a library could not be mapped for lack of memory.
std::string memory_hint() {
  std::string hint = "There was not enough memory to load it";
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    hint += ": the address space of this process is limited to " + std::to_string(limit.rlim_cur / 1024) +
            " KiB (ulimit -v)";
  }
  return hint;
}

base::Result<std::filesystem::path> library_dir(std::filesystem::path* exe_out = nullptr) {
  auto exe = base::executable_path();
  if (!exe) return base::fail(base::Error::context("Failed to locate the tolvane executable", exe.error()));
  if (exe_out != nullptr) *exe_out = *exe;
  return exe->parent_path() / MODULE_RELATIVE_DIR;
}

// Opens one module library of this build and returns its entry point.
// The identity is compared before the entry is looked up: a library of
// another build (a file replaced by hand, an upgrade cut short by other
// means than the store) is refused, never called.
base::Result<void*> open_library(std::string_view part) {
  std::filesystem::path exe;
  auto dir = library_dir(&exe);
  if (!dir) return base::fail(dir.error());
  const auto path = *dir / module_file_name(part, BUILD_ID);
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const auto others = other_builds_of_part(*dir, part, BUILD_ID);
    if (!others.empty()) {
      return base::fail(foreign_build(path, "No such file: " + base::display_path(dir->lexically_normal()) +
                                                " holds " + others.front() + " of another build of the core"));
    }
    // An executable copied on its own: say where the module belongs.
    return base::fail(load_failure(
        path, "No such file: the package module belongs in lib/tolvane beside the folder of the executable " +
                  base::display_path(exe)));
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    const std::string_view why = error != nullptr ? error : "unknown error";
    // The library is fine; the process could open no more files.
    if (base::descriptors_ran_out() != 0) return base::fail(load_failure(path, why));
    if (lacked_memory(why)) return base::fail(load_failure(path, why, memory_hint()));
    return base::fail(foreign_build(path, why));
  }
  const auto* identity = static_cast<const char*>(::dlsym(handle, MODULE_BUILD_ID_SYMBOL));
  if (identity == nullptr || std::strcmp(identity, BUILD_ID) != 0) {
    const std::string theirs = identity != nullptr ? identity : "unknown";
    ::dlclose(handle);
    return base::fail(foreign_build(path, "It is of build " + theirs + ", and this executable is of build " +
                                              BUILD_ID));
  }
  const std::string entry_symbol = "tolvane_" + std::string(part) + "_module_api";
  void* entry = ::dlsym(handle, entry_symbol.c_str());
  if (entry == nullptr) return base::fail(foreign_build(path, "It has no entry point " + entry_symbol));
  return entry;
}

}  // namespace

base::Result<const void*> module_part(std::string_view part) {
  static std::mutex mutex;
  static std::map<std::string, base::Result<const void*>, std::less<>> loaded;
  std::lock_guard lock(mutex);
  if (auto found = loaded.find(part); found != loaded.end()) return found->second;
  base::Result<const void*> table = base::fail("not loaded");
  if (auto entry = open_library(part)) {
    using Entry = const void* (*)();
    table = reinterpret_cast<Entry>(*entry)();
  } else {
    table = base::fail(entry.error());
  }
  return loaded.emplace(std::string(part), std::move(table)).first->second;
}

}  // namespace tolvane::module
