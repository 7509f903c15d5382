#pragma once

// The seam between the lean core executable and the package module.
//
// The module (the built-in command handlers, the package store, and through
// its own libraries opened on first use HTTP, archives, digests, keychain
// and YAML: module/parts.h) is loaded on demand with dlopen. It exports one
// C function returning this table; the loader accepts only a module of its
// own build (its build identity is in the file name and exported by the
// module), so the table is plain C++ function pointers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::module {

struct ModuleApi {
  // SHA-256 of a file's content as 64 lowercase hexadecimal digits.
  base::Result<std::string> (*sha256_file_hex)(const std::filesystem::path& path);

  // Runs a built-in command (never `External`) with the run's modifier and
  // output; its result is the run's result.
  base::Status (*run_builtin_command)(const cli::BuiltinCommand& command,
                                      const std::optional<config::ModifierConfig>& modifier,
                                      const std::shared_ptr<output::Output>& output);

  // UTS #46 domain to ASCII of a UTF-8 domain (config/idna.h): writes at
  // most `capacity` bytes to `out` and returns the result's length (more
  // than `capacity`: call again with that much room), -1 when refused, -2
  // when the Unicode tables (ICU) cannot be loaded.
  std::int64_t (*domain_to_ascii)(const char* domain, std::size_t size, char* out, std::size_t capacity);
};

// The module libraries live in the core's library folder, relative to the
// folder holding the executable, named lib<MODULE_FILE_PREFIX><part>-<build
// identity>.so: the executable loads only those of its own build, and after a
// self-upgrade the old and new build's libraries stand side by side until
// the old ones are removed.
inline constexpr const char* MODULE_RELATIVE_DIR = "../lib/tolvane";
inline constexpr const char* MODULE_FILE_PREFIX = "libtolvane-";
// Every module library exports its build identity under this name (a
// C string), checked before anything else of the library is used.
inline constexpr const char* MODULE_BUILD_ID_SYMBOL = "tolvane_module_build_id";
// The symbol the package module exports.
inline constexpr const char* MODULE_ENTRY_SYMBOL = "tolvane_package_module_api";

// Loads the module once per process and returns its table.
base::Result<const ModuleApi*> package_module();

}  // namespace tolvane::module

extern "C" const tolvane::module::ModuleApi* tolvane_package_module_api();
