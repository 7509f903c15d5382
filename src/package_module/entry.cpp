// The package module's entry point: the table of everything the core may
// call on demand.

#include "app/package_module.h"
#include "commands/builtin.h"
#include "config/idna.h"
#include "digest/sha256.h"
#include "module/part_entry.h"

namespace {

const tolvane::app::ModuleApi API{
    .sha256_file_hex = &tolvane::digest::sha256_file_hex,
    .run_builtin_command = &tolvane::commands::run_builtin_command,
    .domain_to_ascii = &tolvane::config::uts46_to_ascii,
};

}  // namespace

TOLVANE_MODULE_TABLE(API)
