#pragma once

// The entry point of a module library, `tolvane_<part>_module_api`
// (TOLVANE_PART_ENTRY, which tolvane_module names after the part): it
// returns the library's table. One use per library, at namespace scope.
#define TOLVANE_MODULE_TABLE(table) \
  extern "C" __attribute__((visibility("default"))) const void* TOLVANE_PART_ENTRY() { return &(table); }
