#pragma once

// The seam between the lean core executable and the package module.
//
// The module (HTTP, archives, digests, keychain, YAML, regular expressions
// and the built-in command handlers that need them) is loaded on demand with
// dlopen. It exports one C function returning this table; both sides are
// built from the same tree, so the table is plain C++ function pointers.
// Append members; never reorder within one build.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// File name of the module inside the core's library folder.
inline constexpr const char* MODULE_FILE_NAME = "libtolvane-package.so";
// Relative to the folder holding the executable.
inline constexpr const char* MODULE_RELATIVE_DIR = "../lib/tolvane";
// The symbol the module exports.
inline constexpr const char* MODULE_ENTRY_SYMBOL = "tolvane_package_module_api";

// Loads the module once per process and returns its table.
base::Result<const ModuleApi*> package_module();

}  // namespace tolvane::module

extern "C" const tolvane::module::ModuleApi* tolvane_package_module_api();
