// The package module's entry point: the table of everything the core may
// call on demand.

#include "commands/builtin.h"
#include "config/idna.h"
#include "digest/sha256.h"
#include "module/api.h"

namespace {

const tolvane::module::ModuleApi API{
    .sha256_file_hex = &tolvane::digest::sha256_file_hex,
    .run_builtin_command = &tolvane::commands::run_builtin_command,
    .domain_to_ascii = &tolvane::config::uts46_to_ascii,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tolvane::module::ModuleApi* tolvane_package_module_api() {
  return &API;
}
